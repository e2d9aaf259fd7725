/*
 * Watches a session's workspace and, when a file changes or disappears, writes the content it had
 * at the start into a backup and tells the page. start_watching reads the files into an in-memory
 * shadow copy, starts the watch and registers both under the session id. The watch's callback only
 * filters events and queues work; backup_file_immediate and report_deletion do the reading and
 * writing on the blocking pool. They share one context with the callback, whose shadow copy
 * carries a stopped flag: stopping or replacing a watcher sets it, and tasks that find it set drop
 * their work.
 */
#include "quarn/tracking/file_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "quarn/backup/backup_store.h"
#include "quarn/framework/log.h"
#include "quarn/tracking/blocking.h"
#include "quarn/tracking/file_exclusion.h"

namespace quarn::tracking {

namespace fs = std::filesystem;
namespace log = framework::log;
using platform::FsEvent;
using platform::FsEventKind;
using platform::FsWatch;
using platform::FsWatchError;
using platform::FsWatchErrorKind;

namespace {

constexpr std::string_view kTarget = kFileWatcherTarget;

// The scan and the event handler both build their keys with this, so a path from an event finds
// the content that the scan stored under it.
std::string text_of(const fs::path& p) { return base::lossy_utf8(p.string()); }

// A path that ends in a slash has an empty last part, hence the "?".
std::string name_of(const fs::path& p) {
  const auto name = p.filename();
  return name.empty() ? std::string("?") : text_of(name);
}

std::int64_t unix_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string errno_text(int err) { return std::strerror(err); }

// A file's bytes, or nothing when it holds more than `limit` bytes.
base::Result<std::optional<std::string>> read_bounded(const std::string& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(errno_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal came before any byte was read, so trying again loses nothing.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested on the bytes read, not on a size asked beforehand, so a file that grows during the
    // read is still caught. The text never holds more than the limit plus one chunk: with 262144
    // that is 327680 bytes. A file of exactly the limit is returned.
    if (out.size() > limit) {
      ::close(fd);
      // Success without a value means too large, an error means unreadable; the callers treat the
      // two differently.
      return std::optional<std::string>();
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::string paths_text(const std::vector<fs::path>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", text_of(paths[i]));
  }
  return out + "]";
}

// The flag is only ever set, not cleared, so true is final, while false may be outdated once the
// lock is released. Code that goes on to use the files therefore tests the flag under its own
// lock.
bool stopped(const SessionShadow& shadow) {
  std::lock_guard lock(shadow.mutex);
  return shadow.stopped;
}

bool holds(const SessionShadow& shadow, const std::string& path) {
  std::lock_guard lock(shadow.mutex);
  return shadow.files.contains(path);
}

// The last gate before the page. Once the flag is set no further event passes, though one already
// beyond this test is still sent. A failed emit is only logged and does not undo the backup it
// reports.
void emit_logged(const WatcherCallbackContext& ctx, std::string_view event, const nlohmann::json& payload) {
  if (stopped(*ctx.shadow)) {
    log::debug(kTarget, "[FileWatcher] Session {} stopped, {} not sent", id_tail(ctx.session_id), event);
    return;
  }
  auto sent = ctx.host->emit(event, payload);
  if (sent) {
    if (event == kFileDeletedEvent) log::info(kTarget, "[FileWatcher] ✅ Emitted file-deleted event");
    else log::info(kTarget, "[FileWatcher] ✅ Emitted {} event to frontend", event);
  } else {
    log::error(kTarget, "[FileWatcher] ❌ Failed to emit {} event: {}", event, sent.error().message);
  }
}

// The path stays empty when no backup file was written, which only the "NEW" case can report; an
// "EDIT" event is built after a successful write and has one.
nlohmann::json backup_event(const WatcherCallbackContext& ctx, const std::string& file, const std::string& tool_call_id,
                            const char* type, std::optional<std::string> backup_path, bool success) {
  backup::FileBackupCreatedEvent e;
  e.session_id = ctx.session_id;
  e.file_path = file;
  e.tool_call_id = tool_call_id;
  e.backup_type = type;
  e.backup_file_path = std::move(backup_path);
  e.success = success;
  e.source = "filewatcher";
  return backup::to_json(e);
}

std::string make_tool_call_id() { return fmt::format("filewatcher_{}", unix_ms(std::chrono::system_clock::now())); }

// One recursive walk that fills the shadow copy. The filter, the map and the counters belong to
// the caller and must outlive it, while the canonical root and the visited folders are shared by
// all levels of the recursion.
struct ScanWalk {
  const WatchFilter& filter;
  ShadowCopy& shadow;
  WatchScanStats& stats;
  fs::path canonical_root;
  // Device and inode identify a folder whatever name led to it, so one that shows up under two
  // names, as with a bind mount, is recognised.
  std::set<std::pair<dev_t, ino_t>> visited;

  // Resolves the links in the path and compares component by component rather than as text, so the
  // root /w/app does not accept a target in /w/app2. A target that cannot be resolved counts as
  // outside.
  bool inside_root(const fs::path& p) const {
    std::error_code ec;
    const auto target = fs::canonical(p, ec);
    if (ec) return false;
    auto t = target.begin();
    for (auto r = canonical_root.begin(); r != canonical_root.end(); ++r, ++t) {
      if (t == target.end() || *t != *r) return false;
    }
    return true;
  }

  // Fails only when this folder itself cannot be opened or read. The level above logs such a
  // failure and goes on with its next entry, so one unreadable subfolder does not prevent a start;
  // only a failure of the top folder reaches start_watching.
  base::Status scan(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return base::fail(fmt::format("Failed to read directory {}: {}", text_of(folder), errno_text(errno)));
    struct stat self{};
    // Asked of the open descriptor, so the identity is that of the folder being read even if its
    // name was given to another one meanwhile.
    if (::fstat(::dirfd(d), &self) == 0) visited.emplace(self.st_dev, self.st_ino);
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end.
      // Without clearing it, a value left by an earlier call would look like a read error.
      errno = 0;
      dirent* entry = ::readdir(d);
      if (!entry) {
        // Kept before closedir can change it.
        const int err = errno;
        ::closedir(d);
        if (err != 0) return base::fail(fmt::format("Failed to read directory entry: {}", errno_text(err)));
        return {};
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const fs::path path = folder / entry->d_name;
      struct stat link{};
      struct stat st{};
      // An entry may vanish between readdir and this call; it is then left out without a count.
      if (::lstat(path.c_str(), &link) != 0) continue;
      const bool is_link = S_ISLNK(link.st_mode);
      // For a link, stat fills st with the target's data. For anything else lstat already gave
      // that data, so the comma expression copies it and yields false, which lets the entry go on.
      if (is_link ? ::stat(path.c_str(), &st) != 0 : (st = link, false)) continue;  // a dangling link
      const bool is_dir = S_ISDIR(st.st_mode);
      // Comes before the recursion, so an ignored folder costs one test instead of a walk through
      // its content.
      if (filter.should_ignore_watch_path(path, is_dir)) {
        ++stats.filtered;
        log::debug(kTarget, "[FileWatcher] ⏭️ Skipping (filtered): {}", text_of(path));
        continue;
      }
      // Folder links are not entered (the watch does not follow them either, so their files would
      // be known under names no event carries); file links only when their target lies inside
      // the workspace. A folder is scanned once.
      if (is_link && (is_dir || !inside_root(path))) continue;
      if (is_dir) {
        if (visited.count({st.st_dev, st.st_ino})) continue;
        // The current folder stays open during the nested scan, so the walk holds one descriptor
        // per level of depth.
        if (auto nested = scan(path); !nested) {
          log::warn(kTarget, "[FileWatcher] ⚠️ Failed to scan directory {}: {}", text_of(path), nested.error().message);
        }
        continue;
      }
      // Leaves out sockets, devices and pipes; opening a pipe for reading could block the scan
      // until a writer appears.
      if (!S_ISREG(st.st_mode)) continue;
      const std::string key = text_of(path);
      // Uses the size already at hand to avoid reading a large file; read_bounded applies the same
      // limit again to the actual bytes.
      if (static_cast<std::uint64_t>(st.st_size) > kSoftSizeLimit) {
        ++stats.too_large;
        log::debug(kTarget, "[FileWatcher] ⏭️ Skipping large file ({} KB): {}", st.st_size / 1024, key);
        continue;
      }
      auto bytes = read_bounded(path.string(), kSoftSizeLimit);
      if (!bytes) {
        ++stats.unreadable;
        log::warn(kTarget, "[FileWatcher] ⚠️ Failed to read file {}: {}", key, bytes.error().message);
        continue;
      }
      if (!*bytes) {  // grew past the limit since it was looked at
        ++stats.too_large;
        continue;
      }
      log::debug(kTarget, "[FileWatcher] 📄 Cached: {} ({} bytes)", key, (*bytes)->size());
      // The size has to be taken before the move below empties the string.
      stats.total_bytes += (*bytes)->size();
      ++stats.files_cached;
      shadow.insert_or_assign(key, std::move(**bytes));
    }
  }
};

}  // namespace

FileWatcherService::FileWatcherService()
    : watchers_(std::make_shared<Locked<std::shared_ptr<FsWatch>>>()),
      backup_trackers_(std::make_shared<Locked<BackupTracker>>()),
      start_times_(std::make_shared<Locked<std::chrono::system_clock::time_point>>()),
      shadow_copies_(std::make_shared<Locked<std::shared_ptr<SessionShadow>>>()) {
  log::info(kTarget, "[FileWatcher] 🚀 Initializing FileWatcherService");
}

// The first call builds the service; the language guarantees that concurrent first calls build it
// just once.
FileWatcherService& file_watcher_service() {
  // Lives until the process ends; never destroyed, so no watch outlives its service.
  static FileWatcherService* const service = new FileWatcherService();
  return *service;
}

base::Status FileWatcherService::scan_shadow_copy(const fs::path& folder, const WatchFilter& filter, ShadowCopy& shadow,
                                                  WatchScanStats& stats) {
  std::error_code ec;
  ScanWalk walk{filter, shadow, stats, fs::canonical(folder, ec), {}};
  // When the root cannot be resolved, the folder as given stands in. If its spelling contains a
  // link, the resolved targets of file links will not match it and those links are left out.
  if (ec) walk.canonical_root = folder;
  return walk.scan(folder);
}

// Works in the order validate, scan, start the watch, swap the entries. Each failure returns
// before the swap, so an earlier watcher of the session keeps running with its own shadow copy.
// Both blocking steps run on the host's pool and are awaited, which keeps the calling thread free.
boost::asio::awaitable<base::Status> FileWatcherService::start_watching(std::shared_ptr<TrackingHost> host,
                                                                        std::string session_id,
                                                                        std::string workspace_path) {
  const std::string tail = id_tail(session_id);
  log::info(kTarget, "[FileWatcher] 🎬 START_WATCHING called: session={}, workspace={}", tail, workspace_path);
  {
    std::lock_guard lock(watchers_->mutex);
    // Decides only on the log line: the lock is released again, and the swap further down copes
    // with whatever has changed by then.
    if (watchers_->map.count(session_id)) {
      log::warn(kTarget, "[FileWatcher] ⚠️ Already watching session {}, replacing the existing watcher once the new one runs",
                tail);
    }
  }
  const fs::path watch_path(workspace_path);
  struct stat st{};
  // stat follows links, so a workspace given as a link to a folder is accepted.
  if (::stat(watch_path.c_str(), &st) != 0) {
    auto message = fmt::format("Workspace path does not exist: {}", workspace_path);
    log::error(kTarget, "[FileWatcher] ❌ {}", message);
    co_return base::fail(std::move(message));
  }
  if (!S_ISDIR(st.st_mode)) {
    auto message = fmt::format("Workspace path is not a directory: {}", workspace_path);
    log::error(kTarget, "[FileWatcher] ❌ {}", message);
    co_return base::fail(std::move(message));
  }
  log::info(kTarget, "[FileWatcher] ✅ Workspace path validated: {}", workspace_path);
  log::info(kTarget, "[FileWatcher] 📸 Creating initial shadow copy of workspace files...");
  log::info(kTarget, "[FileWatcher] 🔍 Scanning workspace for initial shadow copy...");

  struct Scanned {
    base::Status status;
    std::shared_ptr<const WatchFilter> filter;
    std::shared_ptr<SessionShadow> shadow;
    WatchScanStats stats;
  };
  auto scan_job = run_blocking(host->blocking_pool(), [watch_path, workspace_path] {
    Scanned out;
    out.filter = std::make_shared<const WatchFilter>(WatchFilter::for_workspace(workspace_path));
    out.shadow = std::make_shared<SessionShadow>();
    // The map is filled without its mutex, because no other thread can reach this shadow copy
    // until the context is handed to the watch.
    out.status = scan_shadow_copy(watch_path, *out.filter, out.shadow->files, out.stats);
    return out;
  });
  Scanned scanned = co_await std::move(scan_job);
  if (!scanned.status) {
    log::error(kTarget, "[FileWatcher] ❌ Failed to create initial shadow copy: {}", scanned.status.error().message);
    co_return base::fail(std::move(scanned.status.error()));
  }
  const auto& stats = scanned.stats;
  log::info(kTarget, "[FileWatcher] ✅ Initial scan complete: {} files cached", stats.files_cached);
  log::info(kTarget, "[FileWatcher] 📊 Scan stats: cached={} ({:.2f} MB), filtered={}, too_large={}, unreadable={}",
            stats.files_cached, static_cast<double>(stats.total_bytes) / 1048576.0, stats.filtered, stats.too_large,
            stats.unreadable);
  log::info(kTarget, "[FileWatcher] ✅ Shadow copy created: {} files cached in memory", stats.files_cached);

  auto context = std::make_shared<WatcherCallbackContext>();
  context->host = host;
  context->session_id = session_id;
  context->workspace_path = workspace_path;
  context->start_time = std::chrono::system_clock::now();
  // The cooldown is measured from here on the steady clock, which a change of the system time does
  // not move. The set-up of the watch counts towards it.
  context->start_steady = std::chrono::steady_clock::now();
  // The same object goes into shadow_copies_ below, so setting its flag through the map reaches
  // the callbacks and the queued tasks.
  context->shadow = scanned.shadow;
  context->filter = scanned.filter;

  log::info(kTarget, "[FileWatcher] 🔧 Creating debounced watcher with 200ms debounce and 500ms cooldown period");
  log::info(kTarget, "[FileWatcher] 👀 Starting recursive watch on: {}", workspace_path);
  // The set-up walks the tree to add its watches: blocking work too.
  auto watch_job = run_blocking(host->blocking_pool(), [watch_path, context] {
    platform::FsWatchOptions options;
    options.debounce = kWatchDebounce;
    // Both callbacks share ownership of the context, and so do the tasks they post, so it survives
    // the removal of the session's entries. Events that arrive before the registration below are
    // handled too, since the handlers need only the context and not the service's maps.
    return FsWatch::start(
        watch_path, options, [context](std::vector<FsEvent> events) { handle_debounced_events(context, std::move(events)); },
        [context](std::vector<FsWatchError> errors) { handle_watch_errors(context, std::move(errors)); });
  });
  auto watch = co_await std::move(watch_job);
  if (!watch) {
    auto message = fmt::format("Failed to start watching {}: {}", workspace_path, watch.error().message);
    log::error(kTarget, "[FileWatcher] ❌ {}", message);
    co_return base::fail(std::move(message));
  }
  log::info(kTarget, "[FileWatcher] ✅ Watch started successfully for session {}", tail);

  // All four entries change together, so that a session's entries always belong to one start.
  std::shared_ptr<FsWatch> replaced_watch;
  std::shared_ptr<SessionShadow> replaced_shadow;
  {
    // stop_watching takes the four mutexes in this same order. Code that needs more than one of
    // them has to follow it, or two calls could each wait for the other.
    std::unique_lock l1(watchers_->mutex);
    std::unique_lock l2(backup_trackers_->mutex);
    std::unique_lock l3(start_times_->mutex);
    std::unique_lock l4(shadow_copies_->mutex);
    auto& shadow_slot = shadow_copies_->map[session_id];
    // A new session gets a null slot from the lookup above, so replaced_shadow stays null.
    // Otherwise the earlier shadow copy is carried out of the locked block and flagged there.
    replaced_shadow = std::exchange(shadow_slot, scanned.shadow);
    backup_trackers_->map.insert_or_assign(session_id, context->backup_tracker);
    start_times_->map.insert_or_assign(session_id, context->start_time);
    auto& watch_slot = watchers_->map[session_id];
    replaced_watch = std::exchange(watch_slot, std::shared_ptr<FsWatch>(std::move(*watch)));
  }
  // The flag comes before stop(), so that tasks of the earlier watcher drop their work even while
  // its watch is still shutting down.
  if (replaced_shadow) {
    std::lock_guard lock(replaced_shadow->mutex);
    replaced_shadow->stopped = true;
  }
  if (replaced_watch) {
    // The new watch is already running, so the session is at no moment without one. The call is
    // made with the maps unlocked, for the reason given in stop_watching.
    replaced_watch->stop();
    log::info(kTarget, "[FileWatcher] ✅ Earlier watcher of session {} stopped", tail);
  }
  log::info(kTarget, "[FileWatcher] 🎉 FileWatcher fully initialized for session {} on {}", tail, workspace_path);
  co_return base::Status{};
}

// A second call, or one for an unknown session, finds no entries and still returns success. Each
// map is cleared on its own, so a missing watcher does not keep the other entries alive.
base::Status FileWatcherService::stop_watching(const std::string& session_id) {
  const std::string tail = id_tail(session_id);
  log::info(kTarget, "[FileWatcher] 🛑 STOP_WATCHING called: session={}", tail);
  std::shared_ptr<FsWatch> watch;
  std::shared_ptr<SessionShadow> shadow;
  {
    std::unique_lock l1(watchers_->mutex);
    std::unique_lock l2(backup_trackers_->mutex);
    std::unique_lock l3(start_times_->mutex);
    std::unique_lock l4(shadow_copies_->mutex);
    if (auto it = watchers_->map.find(session_id); it != watchers_->map.end()) {
      // Moved out rather than just erased, so that stopping it, and possibly destroying it,
      // happens after the locks are released.
      watch = std::move(it->second);
      watchers_->map.erase(it);
    } else {
      log::debug(kTarget, "[FileWatcher] No watcher found for session {} (already stopped or never started)", tail);
    }
    if (backup_trackers_->map.erase(session_id)) {
      log::info(kTarget, "[FileWatcher] 🧹 Backup tracker removed for session {}", tail);
    }
    if (start_times_->map.erase(session_id)) {
      log::info(kTarget, "[FileWatcher] 🧹 Start time removed for session {}", tail);
    }
    if (auto it = shadow_copies_->map.find(session_id); it != shadow_copies_->map.end()) {
      shadow = std::move(it->second);
      shadow_copies_->map.erase(it);
    }
  }
  // Outside the maps' locks: the watch's thread may be waiting for one of them in a callback.
  if (shadow) {
    std::size_t files = 0;
    {
      std::lock_guard lock(shadow->mutex);
      // Stopping the watch does not recall tasks already posted to the pool; they see this flag
      // when they lock the shadow copy. The files are counted under the same lock because such a
      // task may be adding one.
      shadow->stopped = true;
      files = shadow->files.size();
    }
    log::info(kTarget, "[FileWatcher] 🧹 Shadow copy removed for session {} ({} files freed from memory)", tail, files);
  }
  if (watch) {
    watch->stop();
    log::info(kTarget, "[FileWatcher] ✅ Watcher stopped and removed for session {}", tail);
  }
  return {};
}

std::uint64_t FileWatcherService::active_watcher_count() {
  std::lock_guard lock(watchers_->mutex);
  return watchers_->map.size();
}

// Every error is logged, but the page hears only of the two kinds that lose changes. The watch is
// neither stopped nor restarted here.
void FileWatcherService::handle_watch_errors(const std::shared_ptr<WatcherCallbackContext>& ctx,
                                             std::vector<FsWatchError> errors) {
  for (const auto& error : errors) {
    log::error(kTarget, "[FileWatcher] ⚠️ Watch error: {}", platform::describe(error));
    if (!error.paths.empty()) {
      struct stat st{};
      // Only the first path of an error is looked at, and the result affects nothing but the log.
      if (::stat(error.paths.front().c_str(), &st) != 0) {
        log::warn(kTarget, "[FileWatcher] 🗑️ Watched path no longer exists: {}. Watcher may stop.",
                  text_of(error.paths.front()));
      }
    }
    // Lost events and unwatched folders mean changes that will not be backed up: the page is told.
    if (error.kind == FsWatchErrorKind::Overflow || error.kind == FsWatchErrorKind::WatchLimit) {
      nlohmann::json payload = nlohmann::json::object();
      payload["sessionId"] = ctx->session_id;
      payload["kind"] = error.kind == FsWatchErrorKind::Overflow ? "overflow" : "watch-limit";
      payload["message"] = error.message;
      payload["source"] = "filewatcher";
      emit_logged(*ctx, kFileWatcherErrorEvent, payload);
    }
  }
}

// Runs in the watch's callback, so it does only quick tests and leaves file reading and writing to
// the pool. The disk decides what happened, not the event's kind: a path that stat cannot find is
// a deletion, and one that exists is a change. A rename that lists both names is thus handled as
// one of each.
void FileWatcherService::handle_debounced_events(const std::shared_ptr<WatcherCallbackContext>& ctx,
                                                 std::vector<FsEvent> events) {
  log::debug(kTarget, "[FileWatcher] 📨 Received {} debounced events for session {}", events.size(),
             id_tail(ctx->session_id));
  auto& pool = ctx->host->blocking_pool();
  for (const auto& event : events) {
    log::info(kTarget, "[FileWatcher] 🔍 RAW EVENT - kind: {}, paths: {}", platform::to_string(event.kind),
              paths_text(event.paths));
    for (const auto& path : event.paths) {
      const std::string text = text_of(path);
      const std::string name = name_of(path);
      log::info(kTarget, "[FileWatcher] 🔍 Processing path: {} (file: {})", text, name);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - ctx->start_steady);
      struct stat st{};
      if (::stat(path.c_str(), &st) != 0) {
        log::info(kTarget, "[FileWatcher] 🗑️ File deleted: {}", name);
        // The event has to say whether the path was a folder, since the disk no longer can.
        if (ctx->filter->should_ignore_watch_path(path, event.is_directory)) {
          log::info(kTarget, "[FileWatcher] 🚫 Ignoring deleted file (filtered): {}", name);
          continue;
        }
        if (elapsed < kStartCooldown) {
          log::info(kTarget, "[FileWatcher] ⏸️ Cooldown: Ignoring deletion {}ms after start: {}", elapsed.count(), name);
          continue;
        }
        log::info(kTarget, "[FileWatcher] 🔥 Emitting deletion event for: {}", text);
        // No backup turn is claimed here because the path may have been a folder with many files;
        // report_deletion claims one for each file.
        boost::asio::post(pool, [ctx, text] { report_deletion(ctx, text); });
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        log::info(kTarget, "[FileWatcher] 📁 Skipping directory: {}", name);
        continue;
      }
      if (ctx->filter->should_ignore_watch_path(path, false)) {
        log::info(kTarget, "[FileWatcher] 🚫 Ignoring file (filtered): {}", name);
        continue;
      }
      // The size rule leaves out only files the shadow copy does not hold: a tracked file that grew
      // past the limit still gets its start content backed up.
      if (static_cast<std::uint64_t>(st.st_size) > kSoftSizeLimit && !holds(*ctx->shadow, text)) {
        log::info(kTarget, "[FileWatcher] 🚫 Ignoring file (too large, {} KB): {}", st.st_size / 1024, name);
        continue;
      }
      log::info(kTarget, "[FileWatcher] 📝 File modified: {} (kind: {})", text, platform::to_string(event.kind));
      // Tested before should_backup, so that an event ignored by the cooldown does not use up the
      // turn a change shortly afterwards would need.
      if (elapsed < kStartCooldown) {
        log::info(kTarget, "[FileWatcher] ⏸️ Cooldown: Ignoring event {}ms after start: {}", elapsed.count(), name);
        continue;
      }
      // The turn is claimed here and not in the task, so a second event for the file is dropped
      // even while the first task still waits in the pool. backup_file_immediate gives it back if
      // nothing gets written.
      auto turn = ctx->backup_tracker.should_backup(text);
      if (!turn) {
        log::info(kTarget, "[FileWatcher] 🔄 Debounce: Skipping duplicate backup for {}", name);
        continue;
      }
      log::info(kTarget, "[FileWatcher] 🔥 Triggering backup for: {}", text);
      // Everything is captured by value, since the task may run after this loop and its event list
      // are gone.
      boost::asio::post(pool, [ctx, text, turn = std::move(*turn)] {
        auto done = backup_file_immediate(ctx, text, turn);
        if (done) log::info(kTarget, "[FileWatcher] ✅ Backup succeeded: {}", text);
        else log::error(kTarget, "[FileWatcher] ❌ Backup failed for {}: {}", text, done.error().message);
      });
    }
  }
}

// A file with a shadow entry is compared with the disk and, if it differs, its start content is
// written as an "EDIT" backup. A file without one is new: its content becomes the shadow entry and
// the backup store makes a "NEW" backup. An existing entry is not updated after a change, so later
// backups in the session hold the start content again, not the state before the latest change.
base::Status FileWatcherService::backup_file_immediate(const std::shared_ptr<WatcherCallbackContext>& ctx,
                                                       const std::string& f, const BackupTracker::Turn& turn) {
  const std::string t = make_tool_call_id();
  log::info(kTarget, "[FileWatcher] 📦 backup_file_immediate: file={}, session={}, tool_call_id={}", f,
            id_tail(ctx->session_id), id_tail(t, 12));
  // Whatever ends the attempt without a backup gives the guard's turn back.
  bool written = false;
  // The destructor covers the early returns and exceptions alike. It refers to the flag instead of
  // copying it, so it sees the value at the end of the function and not the initial false.
  struct GiveBack {
    BackupTracker& tracker;
    const BackupTracker::Turn& turn;
    const bool& written;
    ~GiveBack() {
      if (!written) tracker.roll_back(turn);
    }
  } give_back{ctx->backup_tracker, turn, written};

  std::optional<std::string> before;
  {
    std::lock_guard lock(ctx->shadow->mutex);
    if (ctx->shadow->stopped) {
      log::debug(kTarget, "[FileWatcher] Session {} stopped, backup of {} dropped", id_tail(ctx->session_id), f);
      return {};
    }
    // Copied under the lock, so that the slow file work below does not hold up other tasks of the
    // session.
    if (auto it = ctx->shadow->files.find(f); it != ctx->shadow->files.end()) before = it->second;
  }
  if (before) {
    log::info(kTarget, "[FileWatcher] 📸 Using shadow copy as 'before' state ({} bytes)", before->size());
    auto current = read_bounded(f, kSoftSizeLimit);
    if (!current) return base::fail(fmt::format("Failed to read current file content: {}", current.error().message));
    // A file that grew past the limit differs from its start content, which was within it.
    if (*current && **current == *before) {
      log::info(kTarget, "[FileWatcher] ⏭️ Content unchanged, skipping backup");
      // The flag is still false, so the turn goes back and a real change right after this event is
      // not taken for a duplicate.
      return {};
    }
    log::info(kTarget, "[FileWatcher] 🔄 Content changed: before={} bytes, after={} bytes", before->size(),
              *current ? fmt::format("{}", (*current)->size()) : std::string("more than the limit"));
    auto backup = create_backup_from_shadow_copy(f, ctx->workspace_path, ctx->session_id, *before);
    if (!backup) {
      log::error(kTarget, "[FileWatcher] ❌ Failed to create backup from shadow copy: {}", backup.error().message);
      return base::fail(std::move(backup.error()));
    }
    // Set before the event is sent: the backup exists from here on, and the turn stays used even
    // if the page cannot be told.
    written = true;
    log::info(kTarget, "[FileWatcher] 📦 Backup result: success=true, is_new_file=false, backup_path=Some(\"{}\")", *backup);
    emit_logged(*ctx, backup::kFileBackupCreatedEvent, backup_event(*ctx, f, t, "EDIT", *backup, true));
    return {};
  }

  log::info(kTarget, "[FileWatcher] 🆕 No shadow copy found - treating as new file");
  auto content = read_bounded(f, kSoftSizeLimit);
  if (!content) return base::fail(fmt::format("Failed to read new file content: {}", content.error().message));
  if (!*content) {
    log::info(kTarget, "[FileWatcher] 🚫 Ignoring file (too large): {}", f);
    return {};
  }
  {
    std::lock_guard lock(ctx->shadow->mutex);
    // Tested a second time because the file was read without the lock and the session may have
    // been stopped meanwhile.
    if (ctx->shadow->stopped) return {};
    // From here on the file counts as known. One created with "a" and later changed to "b" gets a
    // "NEW" backup now and an "EDIT" backup holding "a" then.
    ctx->shadow->files.insert_or_assign(f, std::move(**content));
    log::info(kTarget, "[FileWatcher] 📸 Added new file to shadow copy");
  }
  auto result = backup::backup_file_for_edit_blocking(f, ctx->workspace_path, ctx->session_id);
  if (!result) {
    log::error(kTarget, "[FileWatcher] ❌ backup_file_for_edit failed: {}", result.error().message);
    return base::fail(std::move(result.error()));
  }
  // An answer without a path means nothing was stored, so the turn is given back. The event still
  // goes out and carries the store's own success flag.
  written = result->backup_path.has_value();
  emit_logged(*ctx, backup::kFileBackupCreatedEvent,
              backup_event(*ctx, f, t, "NEW", result->backup_path, result->success));
  return {};
}

// Backs up each tracked file that went with the path, then sends one deletion event for the path
// itself, even when nothing below it was tracked. The shadow entries stay, so a file that comes
// back is compared with its start content.
void FileWatcherService::report_deletion(const std::shared_ptr<WatcherCallbackContext>& ctx, const std::string& path) {
  // The start content of the path, and of everything below it when it was a folder.
  std::vector<std::pair<std::string, std::string>> gone;
  {
    std::lock_guard lock(ctx->shadow->mutex);
    if (ctx->shadow->stopped) return;
    // The slash keeps siblings out: the deletion of /w/src takes /w/src/a.c along but not
    // /w/src2/a.c.
    const std::string below = path + "/";
    for (const auto& [key, content] : ctx->shadow->files) {
      // Key and content are copied so that the checks and writes below run without the lock.
      if (key == path || key.starts_with(below)) gone.emplace_back(key, content);
    }
  }
  for (const auto& [file, content] : gone) {
    struct stat st{};
    if (::stat(file.c_str(), &st) == 0) continue;  // still there (only its folder's name went)
    // A backup of this file within the last second holds the same start content already.
    auto turn = ctx->backup_tracker.should_backup(file);
    if (!turn) continue;
    const std::string t = make_tool_call_id();
    auto backup = create_backup_from_shadow_copy(file, ctx->workspace_path, ctx->session_id, content);
    if (!backup) {
      // Done by hand, since each file in the loop has its own turn; a later event for this file
      // can then try again at once.
      ctx->backup_tracker.roll_back(*turn);
      log::error(kTarget, "[FileWatcher] ❌ Backup failed for {}: {}", file, backup.error().message);
      continue;
    }
    emit_logged(*ctx, backup::kFileBackupCreatedEvent, backup_event(*ctx, file, t, "EDIT", *backup, true));
  }
  nlohmann::json payload = nlohmann::json::object();
  payload["sessionId"] = ctx->session_id;
  // For a deleted folder this is the folder's path; its files are named only in the backup events
  // above.
  payload["filePath"] = path;
  payload["isDeleted"] = true;
  payload["success"] = true;
  payload["source"] = "filewatcher";
  emit_logged(*ctx, kFileDeletedEvent, payload);
}

// Writes the given content, not what the file holds now, and returns the path of the backup. The
// steps build on each other: the backup root, the object's folder below it, its creation, then the
// file. The first failure ends the attempt with an error, which the callers answer by giving the
// turn back.
base::Result<std::string> FileWatcherService::create_backup_from_shadow_copy(const std::string& f, const std::string& w,
                                                                             const std::string& s,
                                                                             const std::string& content) {
  auto root = backup::backup_root_dir();
  if (!root) return base::fail(std::move(root.error()));
  auto folder = backup::backup_object_dir(*root, w, s, f);
  if (!folder) return base::fail(std::move(folder.error()));
  if (auto made = backup::create_backup_folder(*root, *folder); !made) {
    return base::fail(fmt::format("Failed to create backup directory: {}", made.error().message));
  }
  // Created exclusively and owner-only: a name taken by another backup of the same millisecond
  // gets a suffix, never an overwrite.
  auto target = backup::write_backup_file(*folder, f, content, std::chrono::system_clock::now());
  if (!target) return base::fail(fmt::format("Failed to write backup from shadow copy: {}", target.error().message));
  std::string text = target->string();
  // The path goes to the page as JSON text, which has to be valid UTF-8. If the conversion would
  // change it, the text sent would no longer name the file, so this counts as a failure.
  if (base::lossy_utf8(text) != text) return base::fail("Invalid backup path");
  log::info(kTarget, "[FileWatcher] 📦 ✅ Backup created from shadow copy: {} ({} bytes)", text, content.size());
  return text;
}

}  // namespace quarn::tracking
