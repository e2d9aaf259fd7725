// Which paths of a workspace the operating-system watcher takes into account, and its guard
// against backing one file up twice in a row.
//
// The filter looks only at the components below the workspace root, each as a whole: a hidden
// component (a leading "."), the folders "node_modules", "dist", "build" and "target", and editor
// leftovers by name (".tmp." inside, ".swp" or ".tmp" at the end) are left out, and so is what the
// workspace's ".gitignore" ignores (a path below an ignored folder included). A workspace that
// itself lies below a hidden or a "build" folder is watched like any other, and "distance.ts" or
// "rebuild.md" are ordinary files. The ".gitignore" is read once, when the filter is made.
//
// Thread safety: a WatchFilter is immutable once built. BackupTracker copies share one map behind
// one lock; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "quarn/tracking/gitignore.h"

namespace quarn::tracking {

class WatchFilter {
 public:
  // The filter of the workspace at `root` (the path text as the watch was given it). A missing or
  // unreadable ".gitignore" only leaves its rules out.
  static WatchFilter for_workspace(const std::string& root);

  // True when `path` is to be ignored; `is_dir` says whether it is (or was) a folder. A path that
  // does not lie below the root is ignored. Reads nothing from disk.
  bool should_ignore_watch_path(const std::filesystem::path& path, bool is_dir) const;

  // The path's components below the root, or nothing when it does not lie below it.
  std::optional<std::filesystem::path> relative(const std::filesystem::path& path) const;

  bool has_gitignore() const { return gitignore_.has_value(); }

 private:
  std::filesystem::path root_;
  std::optional<GitignoreMatcher> gitignore_;
};

// The duplicate-backup guard: at most one backup of a file per `min_interval_secs`, on the
// monotonic clock (a clock set back or forward changes nothing). An attempt that writes no backup
// gives its turn back, so the next change is not skipped for it.
class BackupTracker {
 public:
  using Clock = std::chrono::steady_clock;

  // What a granted turn replaced, so that it can be given back.
  struct Turn {
    std::string path;
    Clock::time_point taken;
    std::optional<Clock::time_point> previous;
  };

  explicit BackupTracker(std::uint64_t min_interval_secs);

  // A turn when a backup of `path` may start now (its time is recorded), or nothing when the last
  // one started less than the interval ago (the record stays as it was).
  std::optional<Turn> should_backup(const std::string& path, Clock::time_point now = Clock::now());

  // Gives a turn back: the path's record is what it was before, unless a later turn replaced it.
  void roll_back(const Turn& turn);

 private:
  struct Shared {
    std::mutex mutex;
    std::unordered_map<std::string, Clock::time_point> last_backups;
  };
  std::shared_ptr<Shared> shared_;
  std::uint64_t min_interval_secs_;
};

}  // namespace quarn::tracking
