// Claude Code's session files: one JSON Lines transcript per session in a folder per project
// below ~/.claude/projects, the folder named by the project's path with every character but ASCII
// letters and digits turned into "-". Listing summarises each transcript into a list entry;
// loading returns one transcript's lines as JSON values; removal deletes one transcript.
//
// Plain synchronous functions; nothing is cached. Transcripts are read as streams of lines, never
// held whole.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp-ext/ext_records.h"
#include "base/error.h"

namespace quarn_server::sessions {

using Home = std::optional<std::filesystem::path>;

// home/.claude/projects, or .claude/projects without a home folder.
std::filesystem::path claude_projects_dir(const Home& home);

// Every character other than an ASCII letter or digit becomes one "-" (C:\a.b gives C--a-b).
std::string encode_claude_project_path(std::string_view project_path);

// Every session below projects_dir, at any depth; "agent-" files (warm-ups) are left out.
std::vector<acp_ext::SessionListEntry> discover_claude_sessions(const std::filesystem::path& projects_dir);
// The sessions in the folder of project_path below projects_dir.
std::vector<acp_ext::SessionListEntry> discover_claude_sessions_for_project(const std::filesystem::path& projects_dir,
                                                                            std::string_view project_path);
// The summary of one transcript; fails when it cannot be read or is not UTF-8 throughout.
base::Result<acp_ext::SessionListEntry> extract_claude_session_info(const std::filesystem::path& path);

// The lines of one transcript as JSON values in file order; blank lines, lines that are not UTF-8
// and lines that are not JSON are skipped.
base::Result<std::vector<nlohmann::json>> parse_claude_history(const std::filesystem::path& path);

// The transcript <session_id>.jsonl in the project folder project_id (a folder name as Claude Code
// writes it, not encoded again). Both must be plain names. Fails without a home folder, and with
// "Session file not found: <session> (project: <project>)" when there is no such file.
base::Result<std::vector<nlohmann::json>> claude_load_session_history(const Home& home, const std::string& session_id,
                                                                      const std::string& project_id);

// Deletes <session_id>.jsonl in the project folder of the working folder cwd: true when it was
// deleted, false when there was none. Only a regular file directly in that project folder is
// deleted; a symbolic link anywhere on the way is refused rather than followed. Fails without a
// home folder, for a session id that is not a plain name, and when the deletion fails.
base::Result<bool> remove_claude_session_at_path(const Home& home, const std::string& session_id, const std::string& cwd);

}  // namespace quarn_server::sessions
