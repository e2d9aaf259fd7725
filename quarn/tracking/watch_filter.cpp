/*
 * Decides from path text and rules loaded beforehand whether a change below a workspace counts,
 * and limits how often one file is backed up. A path is first cut down to its components below the
 * root, then each is tested in turn against the fixed names and the `.gitignore` rules, the first
 * hit ending the walk. Separately, the backup guard hands out a turn that records its time under a
 * lock; a caller that writes no backup has to return that turn.
 */
#include "quarn/tracking/watch_filter.h"

#include <array>
#include <string_view>

#include "quarn/framework/log.h"

namespace quarn::tracking {

namespace fs = std::filesystem;
namespace log = framework::log;

namespace {

constexpr std::string_view kTarget = "tarvel_lib::file_watcher";
constexpr std::array<std::string_view, 4> kSkippedFolders = {"node_modules", "dist", "build", "target"};

bool ends_with(std::string_view s, std::string_view end) { return s.size() >= end.size() && s.substr(s.size() - end.size()) == end; }

}  // namespace

WatchFilter WatchFilter::for_workspace(const std::string& root) {
  WatchFilter f;
  f.root_ = fs::path(root);
  const fs::path file = f.root_ / ".gitignore";
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return f;
  auto compiled = GitignoreMatcher::from_file(file.string());
  if (!compiled) {
    log::warn(kTarget, "[FileWatcher] ⚠️ Could not read {}: {}", file.string(), compiled.error().message);
    return f;
  }
  log::info(kTarget, "[FileWatcher] 📋 Using .gitignore of {} ({} rules)", root, compiled->rule_count());
  f.gitignore_ = std::move(*compiled);
  return f;
}

// Compares component by component, without resolving "..". With the root "/w/app",
// "/w/app/src/a.ts" gives "src/a.ts", while "/w/apple/x" gives nothing, since "apple" is not "app"
// although the text begins alike. The root itself gives an empty path, not nothing.
std::optional<fs::path> WatchFilter::relative(const fs::path& path) const {
  auto p = path.begin();
  for (auto q = root_.begin(); q != root_.end(); ++q) {
    if (q->empty() && std::next(q) == root_.end()) break;  // the root's trailing separator
    if (p == path.end() || *p != *q) return std::nullopt;
    ++p;
  }
  fs::path rel;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rel /= *p;
  }
  return rel;
}

bool WatchFilter::should_ignore_watch_path(const fs::path& path, bool is_dir) const {
  const auto rel = relative(path);
  if (!rel || rel->empty()) return true;  // outside the workspace, or the root itself
  std::string prefix;
  std::size_t left = 0;
  for (auto it = rel->begin(); it != rel->end(); ++it) ++left;
  for (const auto& part : *rel) {
    const std::string name = part.string();
    --left;
    const bool last = left == 0;
    // Without this, "." and ".." would be taken for hidden names by the next test.
    if (name == "." || name == "..") continue;
    if (name.starts_with('.')) return true;
    for (auto folder : kSkippedFolders) {
      if (name == folder) return true;
    }
    if (last && (name.find(".tmp.") != std::string::npos || ends_with(name, ".swp") || ends_with(name, ".tmp"))) {
      return true;
    }
    if (gitignore_) {
      if (!prefix.empty()) prefix += '/';
      // For "src/gen/a.ts" the rules are asked about "src", "src/gen" and then the whole path, the
      // first two as folders.
      prefix += name;
      // A folder's rule covers everything below it, so each leading folder is asked too.
      if (gitignore_->match(prefix, last ? is_dir : true) == GitignoreMatcher::Verdict::ignored) return true;
    }
  }
  return false;
}

BackupTracker::BackupTracker(std::uint64_t min_interval_secs)
    : shared_(std::make_shared<Shared>()), min_interval_secs_(min_interval_secs) {}

std::optional<BackupTracker::Turn> BackupTracker::should_backup(const std::string& path, Clock::time_point now) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->last_backups.find(path);
  std::optional<Clock::time_point> previous;
  if (it != shared_->last_backups.end()) {
    // Whole seconds, rounded down: with an interval of 5, a change after 4.9 s counts as 4 and is
    // refused, one after 5.0 s is granted.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count();
    if (elapsed < static_cast<long long>(min_interval_secs_)) {
      log::debug(kTarget, "[FileWatcher] 🔄 Skipping duplicate backup for {} ({}s since last backup)", path, elapsed);
      return std::nullopt;
    }
    previous = it->second;
    it->second = now;
  } else {
    shared_->last_backups.emplace(path, now);
  }
  return Turn{path, now, previous};
}

void BackupTracker::roll_back(const Turn& turn) {
  std::lock_guard lock(shared_->mutex);
  auto it = shared_->last_backups.find(turn.path);
  // A turn taken at 10 s over a record of 2 s puts 2 s back, but if a turn at 20 s has since
  // replaced it, the record stays.
  if (it == shared_->last_backups.end() || it->second != turn.taken) return;
  if (turn.previous) it->second = *turn.previous;
  else shared_->last_backups.erase(it);
}

}  // namespace quarn::tracking
