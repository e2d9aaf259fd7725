// The agents' past sessions as the desktop program lists them: the sessions of one project (of one
// agent or of all three) and of every project, gathered from the session files that Claude Code
// (claude.h), Gemini CLI (gemini.h) and Codex (codex.h) keep under the user's home folder, joined
// and sorted newest first.
//
// Plain synchronous functions over a home folder (nothing: the stores' folders relative to the
// working folder). They keep no state and take no locks; every call walks the folders and reads
// the files again. One file or line that cannot be read never fails a listing: it is left out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "acp-ext/ext_records.h"
#include "base/error.h"

namespace quarn_server::sessions {

using acp_ext::SessionListEntry;
using Home = std::optional<std::filesystem::path>;

struct SizeAndTime {
  std::uint64_t size = 0;
  std::string last_modified;  // whole seconds since 1970 UTC, decimal
};

// The file's size and modification time, following symbolic links. Fails with the system's text,
// or when the time lies before 1970.
base::Result<SizeAndTime> file_size_and_mtime(const std::filesystem::path& path);

// The sessions of project_path: no agent type asks Claude Code, Gemini CLI and Codex in that order;
// "claude-code", "gemini-cli" or "codex" asks that one; any other text asks none (an empty list).
// Never fails: a store folder, file or line that cannot be read is left out with a warning.
std::vector<SessionListEntry> list_sessions_for_project(const Home& home, const std::string& project_path,
                                                        const std::optional<std::string>& agent_type);

// Every session of every project of the three agents. Never fails, for the same reason.
std::vector<SessionListEntry> list_sessions_all(const Home& home);

// Newest first by last_modified compared as text (a stable sort: ties keep their order).
void sort_listing(std::vector<SessionListEntry>& entries);

}  // namespace quarn_server::sessions
