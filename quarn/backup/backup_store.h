// The per-project backup store: copies of files as they were before an agent changed them.
//
// The store is a plain folder tree and nothing else (no index, no in-memory state):
//   <home>/.quarn/projects/<project id>/fileHistory/<session id>/object/<file hash>/BACKUP_<ms>.<ext>
// The project id and the file hash are the first 32 hexadecimal digits of the SHA-256 of the
// workspace path and of the file path, as the caller wrote them (no normalisation), so the names
// alone say what a backup belongs to. Every backup writer (the agent service's file writes, the
// change tracking, the web-UI command) goes through these functions so that the layout is fixed
// in one place.
//
// Two backups of one file in one session within one millisecond must both survive: a backup is
// created exclusively, and a name already taken moves on to the next millisecond.
//
// Thread safety: no shared state; every function may be called from any thread. The blocking
// ones touch the file system and belong on a blocking pool, never on an io_context thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base {
class BlockingPool;
}

namespace quarn::backup {

inline constexpr std::string_view kBackupTarget = "tarvel_lib::backup";

// The user's home folder joined with ".quarn"; "Could not find home directory" without one.
base::Result<std::filesystem::path> backup_root_dir();

// 32 lower-case hexadecimal digits: the start of the SHA-256 of the text's bytes.
std::string project_id_for_workspace(std::string_view workspace_path);
std::string file_path_hash(std::string_view file_path);

// True for a text that can be one folder name: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// root/projects/<project id>/fileHistory/<session id>/object/<file hash>. A session id that is
// not a plain name is refused, so that no writer puts a backup outside its session folder.
base::Result<std::filesystem::path> backup_object_dir(const std::filesystem::path& root, std::string_view workspace_path,
                                                      std::string_view session_id, std::string_view file_path);

// "BACKUP_<ms since the epoch>.<extension>", the extension being the text after the last "." of
// the last path component, or "txt" when it has none (or only a leading one).
std::string backup_file_name(std::string_view file_path, std::chrono::system_clock::time_point now);
std::string backup_file_name_ms(std::string_view file_path, std::int64_t unix_ms);

struct BackupResult {
  bool success = true;                     // true in every result; failures are errors
  std::optional<std::string> backup_path;  // the copy just written; absent for a new file
  bool is_new_file = false;                // the file did not exist (nothing was copied)
};

// {"success", "backup_path" (string or null), "is_new_file"}.
nlohmann::json to_json(const BackupResult& result);

// Backs `file_path` up before it changes. A file that does not exist gives the new-file result and
// writes nothing; any other failure to look at the file is an error. Blocking.
base::Result<BackupResult> backup_file_for_edit_blocking(std::string_view file_path, std::string_view workspace_path,
                                                         std::string_view session_id);

// The same on `pool`, awaited. The tool-call id is accepted and not used.
boost::asio::awaitable<base::Result<BackupResult>> backup_file_for_edit(base::BlockingPool& pool, std::string file_path,
                                                                        std::string workspace_path,
                                                                        std::string session_id,
                                                                        std::string tool_call_id);

// Payload of the web-UI event "file-backup-created".
struct FileBackupCreatedEvent {
  std::string session_id;
  std::string file_path;
  std::string tool_call_id;
  std::string backup_type;                      // "NEW" or "EDIT"
  std::optional<std::string> backup_file_path;  // null when nothing was written
  bool success = true;
  std::optional<std::string> source;  // the watchers' tag; absent for the agent service's writes
};

inline constexpr std::string_view kFileBackupCreatedEvent = "file-backup-created";

nlohmann::json to_json(const FileBackupCreatedEvent& event);

}  // namespace quarn::backup
