// The operating-system watcher of the change tracking: for each session that the web UI starts
// it for, a shadow copy of the workspace's files (their content when the watch began), a
// duplicate-backup guard, and a recursive inotify watch (platform/fs_watch.h, debounced by 200 ms,
// checked every 50 ms) whose batches become backups and web-UI events.
//
// Per batch, on the watch's own thread and without content work: a path that can no longer be
// looked at takes the deletion road, any other file the change road. Both skip what the
// workspace's WatchFilter leaves out and everything in the first 500 ms of the watch.
//   - Deletion road: the shadow content of the path (and of the files below it, for a folder) is
//     written as a backup ("file-backup-created", "EDIT") before "file-deleted" is emitted, so a
//     delete, and the old path of a move, can be undone.
//   - Change road: files above the size rule's limit are left out unless the shadow copy holds
//     them (a tracked file that grew past it still gets its start content backed up); the guard
//     allows one backup per file and second; a file the shadow copy holds is backed up from its start content when
//     it differs ("EDIT"), any other is new: its content joins the shadow copy and is backed up
//     as it is ("NEW").
// The file work runs on the blocking pool. Nothing is reported for a session once its watch has
// stopped: stop_watching() returns only when the watch's thread delivers nothing more, and a job
// still queued for the stopped watch drops its result. Queue overflow and an exhausted watch
// limit are logged as errors and sent to the web UI as "file-watcher-error".
//
// A start for a session that is already watched builds the new watch completely first; only when
// it runs does it replace the old one, so a failed restart leaves the running watch as it was.
//
// Logs under "tarvel_lib::file_watcher", every line beginning with "[FileWatcher]".
//
// Thread safety: every member may be called from any thread. Each map has its own lock; only the
// final store of a start and stop_watching hold several, always in the order watchers,
// backup_trackers, start_times, shadow_copies, and no lock is held across a file operation, an
// emission or the wait for a watch's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "platform/fs_watch.h"
#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/watch_filter.h"

namespace quarn::tracking {

inline constexpr std::string_view kFileWatcherTarget = "tarvel_lib::file_watcher";
inline constexpr std::string_view kFileWatcherErrorEvent = "file-watcher-error";
inline constexpr auto kWatchDebounce = std::chrono::milliseconds(200);
inline constexpr auto kStartCooldown = std::chrono::milliseconds(500);

// Path text -> the file's bytes.
using ShadowCopy = std::unordered_map<std::string, std::string>;

// One session's shadow copy; `stopped` once the watch it belongs to has ended (its jobs then drop
// what they would report).
struct SessionShadow {
  mutable std::mutex mutex;
  ShadowCopy files;
  bool stopped = false;
};

// What a session's callback and its jobs carry.
struct WatcherCallbackContext {
  std::shared_ptr<TrackingHost> host;
  std::string session_id;
  std::string workspace_path;
  BackupTracker backup_tracker{1};
  std::chrono::system_clock::time_point start_time;
  std::chrono::steady_clock::time_point start_steady;  // the cooldown counts from here
  std::shared_ptr<SessionShadow> shadow;
  std::shared_ptr<const WatchFilter> filter;
};

// The counters of one initial scan, logged at its end.
struct WatchScanStats {
  std::uint64_t files_cached = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t filtered = 0;   // left out by the WatchFilter
  std::uint64_t too_large = 0;  // above the size rule's limit
  std::uint64_t unreadable = 0;
};

class FileWatcherService {
 public:
  FileWatcherService();

  // Validates the workspace, scans it into a new shadow copy and starts its watch; see above.
  boost::asio::awaitable<base::Status> start_watching(std::shared_ptr<TrackingHost> host, std::string session_id,
                                                      std::string workspace_path);

  // Removes everything held for the session and stops its watch; once it returns nothing more is
  // reported for it. Always succeeds. The caller must hold none of the service's locks.
  base::Status stop_watching(const std::string& session_id);

  std::uint64_t active_watcher_count();

  // Adds every file below `folder` that the filter and the size rule keep to `shadow` (blocking).
  // Folder links are not entered (the watch does not follow them); file links are read only when
  // their target lies inside the workspace. Fails only when `folder` itself cannot be listed.
  static base::Status scan_shadow_copy(const std::filesystem::path& folder, const WatchFilter& filter,
                                       ShadowCopy& shadow, WatchScanStats& stats);

  // One batch of the session's watch (its thread).
  static void handle_debounced_events(const std::shared_ptr<WatcherCallbackContext>& context,
                                      std::vector<platform::FsEvent> events);
  static void handle_watch_errors(const std::shared_ptr<WatcherCallbackContext>& context,
                                  std::vector<platform::FsWatchError> errors);

  // Backs one file up and reports it (blocking; a job of the pool). The guard's turn is given
  // back when no backup was written.
  static base::Status backup_file_immediate(const std::shared_ptr<WatcherCallbackContext>& context,
                                            const std::string& file_path, const BackupTracker::Turn& turn);

  // The deletion road's job: backups of the shadow content at or below `path`, then "file-deleted".
  static void report_deletion(const std::shared_ptr<WatcherCallbackContext>& context, const std::string& path);

  // Writes `content` as a new backup of `file_path` (blocking): created exclusively, owner-only;
  // the backup's path text.
  static base::Result<std::string> create_backup_from_shadow_copy(const std::string& file_path,
                                                                  const std::string& workspace_path,
                                                                  const std::string& session_id,
                                                                  const std::string& content);

 private:
  template <class V>
  struct Locked {
    std::mutex mutex;
    std::map<std::string, V> map;
  };
  std::shared_ptr<Locked<std::shared_ptr<platform::FsWatch>>> watchers_;
  std::shared_ptr<Locked<BackupTracker>> backup_trackers_;
  std::shared_ptr<Locked<std::chrono::system_clock::time_point>> start_times_;
  std::shared_ptr<Locked<std::shared_ptr<SessionShadow>>> shadow_copies_;
};

// The process-wide service, created on first use.
FileWatcherService& file_watcher_service();


}  // namespace quarn::tracking
