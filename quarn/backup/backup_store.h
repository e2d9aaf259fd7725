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
// created exclusively, and a name already taken gets a suffix ("BACKUP_<ms>_1.<ext>", ...). The
// store holds old contents of the user's files, so it is private: the folders from `.quarn` on
// down are created owner-only (0700) and every backup file owner-only (0600).
//
// Thread safety: no shared state; every function may be called from any thread. The blocking
// ones touch the file system and belong on a blocking pool, never on an io_context thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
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

// "BACKUP_<ms since the epoch>.<extension>", the extension being the bytes after the last "." of
// the last path component, unchanged, or "txt" when it has none (or only a leading one).
std::string backup_file_name(std::string_view file_path, std::chrono::system_clock::time_point now);
// The same with "_<n>" after the milliseconds when `n` is not 0 (the n-th backup of that millisecond).
std::string backup_file_name_ms(std::string_view file_path, std::int64_t unix_ms, unsigned n = 0);

// Creates `folder` and its missing parents owner-only; the parents from `root` on are made here,
// those above `root` as well when missing. Blocking. The failure is the system's error text.
base::Status create_backup_folder(const std::filesystem::path& root, const std::filesystem::path& folder);

// Writes `content` as a new backup of `file_path` into `folder`, exclusively and owner-only, under
// the name of `now` (with a suffix when the name is taken). Blocking. Gives the backup's path; the
// failure is the system's error text, and no partial backup stays.
base::Result<std::filesystem::path> write_backup_file(const std::filesystem::path& folder, std::string_view file_path,
                                                      std::string_view content,
                                                      std::chrono::system_clock::time_point now);

struct BackupResult {
  bool success = true;                     // true in every result; failures are errors
  std::optional<std::string> backup_path;  // the copy just written; absent for a new file
  bool is_new_file = false;                // the file did not exist (nothing was copied)
};

// {"success", "backup_path" (string or null), "is_new_file"}.
nlohmann::json to_json(const BackupResult& result);

// The blocking steps of one backup, in order.
enum class BackupStep { inspect, create_folder, copy };

// What a backup whose blocking job failed by itself (threw) answers: the failure text of the step
// it was in, with "background task failed" for the system's error.
std::string backup_job_failure(BackupStep step);

// Backs `file_path` up before it changes. A file that does not exist gives the new-file result and
// writes nothing; any other failure to look at the file is an error. A backup path that is not
// valid UTF-8 (the file's extension goes into it unchanged) fails with "Invalid backup path" and
// leaves the copy. Blocking; `step`, when given, follows the step it is in.
base::Result<BackupResult> backup_file_for_edit_blocking(std::string_view file_path, std::string_view workspace_path,
                                                         std::string_view session_id, BackupStep* step = nullptr);

// Runs `job` as one job on `pool` (anything with base::BlockingPool's run()) and awaits it. A job
// that throws is answered with backup_job_failure() of the step it reached, never rethrown.
template <class Pool, class Job>
boost::asio::awaitable<base::Result<BackupResult>> run_backup_job(Pool& pool, Job job) {
  auto step = std::make_shared<BackupStep>(BackupStep::inspect);
  std::optional<base::Result<BackupResult>> out;
  try {
    // Made in a statement of its own: g++ 12 destroys a closure temporary inside co_await twice.
    auto running = pool.run([job = std::move(job), step]() mutable { return job(*step); });
    out.emplace(co_await std::move(running));
  } catch (...) {
    out.reset();
  }
  if (!out) co_return base::fail(backup_job_failure(*step));
  co_return std::move(*out);
}

// backup_file_for_edit_blocking on `pool`, awaited. The tool-call id is accepted and not used.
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
