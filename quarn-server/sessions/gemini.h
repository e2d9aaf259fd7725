// Gemini CLI's session files: one JSON file session-*.json per chat in the folder "chats" of the
// project's folder below ~/.gemini/tmp, that folder named by the SHA-256 of the project's path as
// given (64 lower-case hex digits). Each file is read whole (it is one JSON value).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp-ext/ext_records.h"
#include "base/error.h"

namespace quarn_server::sessions {

using Home = std::optional<std::filesystem::path>;

// home/.gemini/tmp, or .gemini/tmp without a home folder.
std::filesystem::path gemini_tmp_dir(const Home& home);

// SHA-256 of the path's bytes exactly as given, in lower-case hex.
std::string gemini_project_hash(std::string_view project_path);

// The sessions in the project's chats folder (one level). A chats folder or entry that cannot be
// read is skipped with a warning, like any bad file.
std::vector<acp_ext::SessionListEntry> discover_gemini_sessions_for_project(
    const std::filesystem::path& tmp_dir, const std::string& project_path);
// Every session file in a folder named "chats" anywhere below tmp_dir.
std::vector<acp_ext::SessionListEntry> discover_gemini_sessions(const std::filesystem::path& tmp_dir);
// project_path empty: the entry has none.
base::Result<acp_ext::SessionListEntry> extract_gemini_session_info(const std::filesystem::path& path,
                                                                    const std::string& project_path);

}  // namespace quarn_server::sessions
