// Gemini CLI's session files, one per chat in the folder "chats" of the project's folder below
// ~/.gemini/tmp. Two layouts, both read:
// - the older agent's: the project's folder named by the SHA-256 of the project's path as given (64
//   lower-case hex digits), each chat one JSON value in session-*.json;
// - the agent as shipped: the project's folder named by the short name that its registry
//   ~/.gemini/projects.json gives the project's resolved path, each chat a file session-*.jsonl of
//   records, one a line (metadata, messages, and changes of them), replayed in order the way the
//   agent reads it back. A records file without a turn of the user's or the model's (every start
//   of the agent writes one) is no chat the agent would resume, and is not listed.
// A .json file in the newer folder (copied there by the agent from the older one) is read as one
// JSON value too.
// A listing has one entry per session id of a project, as the agent's own list: a resumed older
// chat goes on in a session-*.jsonl of the same name beside its .json, and the agent's first move
// of a project into its registry folder copies the older folder. Of the files of one session the
// one whose session was updated last is listed ("lastUpdated", else "startTime", else the file's
// modification time); on a tie the registry folder's, then the name first in byte order (the
// .json, as the agent keeps it).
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

// The sessions in the project's chats folders (one level): the hashed one, then the registry's,
// one entry per session id. tmp_dir's parent is the agent's folder, which holds the registry. A
// chats folder or entry that cannot be read is skipped with a warning, like any bad file.
std::vector<acp_ext::SessionListEntry> discover_gemini_sessions_for_project(
    const std::filesystem::path& tmp_dir, const std::string& project_path);
// Every session file in a folder named "chats" anywhere below tmp_dir, one entry per session id
// of a project (a project's chats folder, joined with its registry folder's).
std::vector<acp_ext::SessionListEntry> discover_gemini_sessions(const std::filesystem::path& tmp_dir);
// The summary of one session file of either kind, by its extension; nothing for a records file that
// is no resumable chat. project_path empty: the entry has none.
base::Result<std::optional<acp_ext::SessionListEntry>> summarise_gemini_session(const std::filesystem::path& path,
                                                                                const std::string& project_path);
// A session-*.json file: one JSON value.
base::Result<acp_ext::SessionListEntry> extract_gemini_session_info(const std::filesystem::path& path,
                                                                    const std::string& project_path);
// A session-*.jsonl file: records replayed; nothing when it holds no resumable chat or a subagent's.
base::Result<std::optional<acp_ext::SessionListEntry>> extract_gemini_record_session_info(
    const std::filesystem::path& path, const std::string& project_path);

}  // namespace quarn_server::sessions
