// Codex's rollout files: JSON Lines files named rollout-*.jsonl at any depth below
// ~/.codex/sessions, one per session, each summarised into a list entry from its session_meta,
// turn_context, event_msg and response_item lines. Read as streams through an 8 KiB buffer.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "acp-ext/ext_records.h"
#include "base/error.h"

namespace quarn_server::sessions {

using Home = std::optional<std::filesystem::path>;

// home/.codex/sessions, or .codex/sessions without a home folder.
std::filesystem::path codex_sessions_dir(const Home& home);

std::vector<acp_ext::SessionListEntry> discover_codex_sessions(const std::filesystem::path& sessions_dir);
// The sessions whose recorded working folder equals project_path byte for byte.
std::vector<acp_ext::SessionListEntry> discover_codex_sessions_for_project(const std::filesystem::path& sessions_dir,
                                                                           std::string_view project_path);
base::Result<acp_ext::SessionListEntry> extract_codex_session_info(const std::filesystem::path& path);

}  // namespace quarn_server::sessions
