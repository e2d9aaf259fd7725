/*
 * Keeps an in-memory copy of a workspace's files as they were when a session started, and turns
 * completed edit, delete and move tool calls into backups on disk and events for the web UI.
 * start_watching scans on the blocking pool and registers the session; cache_tool_call remembers
 * what a call touches, and process_tool_call_update looks up both once the call completes. Each
 * location is confined to the workspace, filtered and handed to a detached task. Tasks share
 * ownership of the shadow copy, so stop_watching may drop the session while they run.
 */
#include "quarn/tracking/acp_file_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "quarn/backup/backup_store.h"
#include "quarn/framework/log.h"
#include "quarn/tracking/blocking.h"

namespace quarn::tracking {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace log = framework::log;
using nlohmann::json;

namespace {

constexpr std::string_view kT = kAcpFileWatcherTarget;

// Takes the error number as an argument so that callers can save errno before another call changes
// it. On Linux, 2 gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

// Adds a slash only where one is missing: "/" and "a" give "/a", not "//a". Paths are compared as
// text and used as map keys, so a doubled slash would make one file look like two.
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

// Whether the canonical `path` lies strictly below the canonical `root`, component by component.
bool strictly_below(std::string_view path, std::string_view root) {
  // The root "/" already ends in its separator, so the general test below would look for a second
  // slash and reject "/a".
  if (root == "/") return path.size() > 1 && path.front() == '/';
  // At least one character must follow the separator, so the root itself does not count. The slash
  // test keeps "/work2/a" out of "/work", which a plain prefix test would let in.
  return path.size() > root.size() + 1 && path.starts_with(root) && path[root.size()] == '/';
}

// The whole file as bytes; the system's error text on failure.
base::Result<std::string> read_whole(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error_text(errno));
  std::string out;
  struct stat info {};
  // The size is only a hint for the allocation. The loop reads until the end of the file, so a
  // file that grows or shrinks meanwhile, or reports a size of 0, is still read as far as it goes.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::fail(os_error_text(err));
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Covers the reasons that FileExclusion::classify gives for a path. The scan raises the size and
// binary content counters itself as well, when those checks fail on the file's metadata or bytes.
void count(ScanStats& stats, const ExclusionReason& reason) {
  using K = ExclusionReason::Kind;
  switch (reason.kind) {
    case K::BlacklistedDirectory: ++stats.blacklist; break;
    case K::BinaryExtension: ++stats.binary_ext; break;
    case K::GitignoreMatch: ++stats.gitignore; break;
    case K::HiddenFile: ++stats.hidden; break;
    case K::IgnoredPattern: ++stats.pattern; break;
    case K::FileTooLarge: ++stats.size; break;
    case K::BinaryContent: ++stats.binary_content; break;
    case K::Include: break;
  }
}

// One scan of a workspace: the folders already entered, by device and inode, so that a link back
// up the tree ends the walk instead of repeating it.
class Scan {
 public:
  // Root, rules, stats and shadow are held by reference and must outlive the scan. The root must
  // be canonical, because links are judged by comparing their resolved path with it as text.
  Scan(const std::string& root, const FileExclusion& rules, ScanStats& stats, AcpShadowCopy& shadow)
      : root_(root), rules_(rules), stats_(stats), shadow_(shadow) {}

  // Reads one folder and passes each entry to visit(), which calls back here for subfolders. An
  // error is returned rather than logged: for the root it fails the whole scan, while visit() logs
  // it for a subfolder and goes on with the rest.
  base::Status folder(const std::string& dir) {
    struct stat info {};
    // Recorded before the entries are read, so that a link inside this folder that leads back to
    // it is already recognised.
    if (::stat(dir.c_str(), &info) == 0) visited_.insert({info.st_dev, info.st_ino});
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return base::fail(fmt::format("Failed to read directory {}: {}", dir, os_error_text(errno)));
    base::Status out;
    for (;;) {
      // readdir returns null both at the end and on an error, and only errno tells them apart. It
      // has to be cleared before each call because visit() below may have left a value in it.
      errno = 0;
      const dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) out = base::fail(fmt::format("Failed to read directory entry: {}", os_error_text(errno)));
        break;
      }
      const std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // visit() returns nothing, so one unreadable entry does not end the walk. This folder's
      // handle stays open during the recursion, which costs one descriptor for each level of
      // depth.
      visit(join(dir, name));
    }
    ::closedir(d);
    return out;
  }

 private:
  bool excluded(const std::string& path) {
    if (auto reason = rules_.classify(path)) {
      count(stats_, *reason);
      log::debug(kT, "[AcpFileWatcher] ⏭️ Skipping ({}): {}", debug_text(*reason), path);
      return true;
    }
    return false;
  }

  // Checks run from cheap to costly: rules on the path, then metadata, size and finally content.
  // An excluded folder is therefore never opened. The path is taken by value because a link
  // replaces it with its target.
  void visit(std::string path) {
    if (excluded(path)) return;
    struct stat link_info {};
    // An entry that vanished after readdir listed it is passed over quietly.
    if (::lstat(path.c_str(), &link_info) != 0) return;
    if (S_ISLNK(link_info.st_mode)) {
      // A link is taken as what it leads to, and only when that lies inside the workspace.
      std::error_code ec;
      const auto target = fs::canonical(fs::path(path), ec);
      if (ec) return;  // dangling: neither file nor folder
      std::string canonical = target.string();
      // A link to the workspace root itself fails this test too, since the root is not strictly
      // below itself.
      if (!strictly_below(canonical, root_)) {
        ++stats_.outside;
        log::debug(kT, "[AcpFileWatcher] ⏭️ Skipping link that leaves the workspace: {} -> {}", path, canonical);
        return;
      }
      // The rules are asked again about the target, since a link with an acceptable name may lead
      // to an excluded file or folder.
      if (excluded(canonical)) return;
      // From here on the canonical path stands for the entry, so the file is cached under the same
      // name that confine_location later produces for a tool call.
      path = std::move(canonical);
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
      log::warn(kT, "[AcpFileWatcher] ⚠️ Failed to get metadata for {}: {}", path, os_error_text(errno));
      return;
    }
    if (S_ISDIR(info.st_mode)) {
      // A folder met again is counted under outside as well, although it lies in the workspace.
      // This also covers a folder first entered through a link and later met under its own name.
      if (visited_.contains({info.st_dev, info.st_ino})) {
        ++stats_.outside;
        return;
      }
      if (auto s = folder(path); !s) {
        log::warn(kT, "[AcpFileWatcher] ⚠️ Failed to scan directory {}: {}", path, s.error().message);
      }
      return;
    }
    // Pipes, sockets and devices stop here; opening a pipe for reading could block the pool thread
    // until a writer appears.
    if (!S_ISREG(info.st_mode)) return;
    // A file reached twice (itself and through a link) is read and counted once.
    if (shadow_.contains(path)) return;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Checked on the metadata, before reading, so that an oversized file is not loaded into memory
    // just to be dropped.
    if (FileExclusion::check_file_size(size).kind == ExclusionReason::Kind::FileTooLarge) {
      ++stats_.size;
      log::debug(kT, "[AcpFileWatcher] ⏭️ Skipping large file ({} KB): {}", size / 1024, path);
      return;
    }
    auto bytes = read_whole(path);
    if (!bytes) {
      log::warn(kT, "[AcpFileWatcher] ⚠️ Failed to read file {}: {}", path, bytes.error().message);
      return;
    }
    // This test needs the bytes, so it catches binary files whose names gave no reason to exclude
    // them.
    if (FileExclusion::is_binary_content(*bytes)) {
      ++stats_.binary_content;
      log::debug(kT, "[AcpFileWatcher] ⏭️ Skipping binary content: {}", path);
      return;
    }
    auto key = base::lossy_utf8(path);
    // Adds the bytes really read, which can differ from the size taken earlier if the file changed
    // in between.
    stats_.total_bytes += bytes->size();
    ++stats_.files_cached;
    log::debug(kT, "[AcpFileWatcher] 📄 Cached: {} ({} bytes)", key, size);
    shadow_.insert_or_assign(std::move(key), std::move(*bytes));
  }

  const std::string& root_;
  const FileExclusion& rules_;
  ScanStats& stats_;
  AcpShadowCopy& shadow_;
  // Inode numbers are unique only within one device, so both parts are needed where the workspace
  // spans several mounts.
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// What a start found on the pool.
struct StartScan {
  // The rules and the shadow copy are set only when the status is a success. On failure both
  // pointers are null, so the status must be tested before they are used.
  base::Status status;
  std::string root;
  std::shared_ptr<const FileExclusion> rules;
  std::shared_ptr<const AcpShadowCopy> shadow;
};

// Does blocking file work and is meant for the pool. Each failure is logged here and returned in
// the status, so the awaiting coroutine can pass it on without logging it again.
StartScan scan_workspace(const std::string& workspace_path) {
  StartScan out;
  struct stat info {};
  if (::stat(workspace_path.c_str(), &info) != 0) {
    out.status = base::fail(fmt::format("Workspace path does not exist: {}", workspace_path));
    log::error(kT, "[AcpFileWatcher] ❌ {}", out.status.error().message);
    return out;
  }
  if (!S_ISDIR(info.st_mode)) {
    out.status = base::fail(fmt::format("Workspace path is not a directory: {}", workspace_path));
    log::error(kT, "[AcpFileWatcher] ❌ {}", out.status.error().message);
    return out;
  }
  std::error_code ec;
  // The canonical root is what every later containment check compares with. It can still fail
  // after the checks above, for instance when the folder is removed in between, and then the path
  // is reported as missing.
  out.root = fs::canonical(fs::path(workspace_path), ec).string();
  if (ec) {
    out.status = base::fail(fmt::format("Workspace path does not exist: {}", workspace_path));
    log::error(kT, "[AcpFileWatcher] ❌ {}", out.status.error().message);
    return out;
  }
  log::info(kT, "[AcpFileWatcher] ✅ Workspace path validated: {}", workspace_path);
  log::info(kT, "[AcpFileWatcher] 📸 Creating initial shadow copy of workspace files...");

  log::info(kT, "[AcpFileWatcher] 🔍 Scanning workspace for initial shadow copy...");
  log::info(kT, "[AcpFileWatcher] 📏 File size limits: soft={} KB, hard={} KB", kSoftSizeLimit / 1024,
            kHardSizeLimit / 1024);
  auto rules = std::make_shared<FileExclusion>(FileExclusion::for_workspace(out.root));
  auto shadow = std::make_shared<AcpShadowCopy>();
  ScanStats stats;
  // Only a failure on the root folder ends up here. Subfolders and files that could not be read
  // are logged during the walk, so a successful copy may lack them.
  if (auto s = scan_shadow_copy(out.root, *rules, stats, *shadow); !s) {
    log::error(kT, "[AcpFileWatcher] ❌ Failed to create initial shadow copy: {}", s.error().message);
    out.status = std::move(s);
    return out;
  }
  // The divisor is 1024 * 1024, so 5242880 bytes are shown as 5.00 MB.
  log::info(kT, "[AcpFileWatcher] ✅ Initial scan complete: {} files cached ({:.2f} MB)", stats.files_cached,
            static_cast<double>(stats.total_bytes) / 1048576.0);
  log::info(kT,
            "[AcpFileWatcher] 📊 Exclusion stats: size={}, binary_ext={}, binary_content={}, gitignore={}, "
            "blacklist={}, hidden={}, pattern={}",
            stats.size, stats.binary_ext, stats.binary_content, stats.gitignore, stats.blacklist, stats.hidden,
            stats.pattern);
  // Both become pointers to const here. Nothing changes the objects afterwards, which lets pool
  // threads and several tasks read them without a lock.
  out.rules = std::move(rules);
  out.shadow = std::move(shadow);
  return out;
}

// What one location of a completed call turned out to be.
struct LocationCheck {
  // Starts as outside, so the early return after a failed confinement needs no further assignment.
  enum class Kind { outside, excluded, deleted, present } kind = Kind::outside;
  std::string path;      // canonical, for everything but `outside`
  std::string reported;  // the same file below the workspace path as given (reported_path)
  std::string detail;
};

// Confines first, then applies the rules, then looks at the disk. Because the rules come before
// stat, a removed file that is excluded is reported as excluded and causes no deletion event. It
// blocks on the file system, so it runs on the pool.
LocationCheck check_location(const std::string& location, const std::string& root, const std::string& workspace_path,
                             const FileExclusion& rules) {
  LocationCheck out;
  auto confined = confine_location(location, root);
  if (!confined) return out;
  out.path = std::move(*confined);
  out.reported = reported_path(out.path, root, workspace_path);
  if (auto reason = rules.classify(out.path)) {
    out.kind = LocationCheck::Kind::excluded;
    out.detail = debug_text(*reason);
    return out;
  }
  struct stat info {};
  if (::stat(out.path.c_str(), &info) != 0) {
    // Whatever the reason (gone, a refused access, a link loop), a file whose metadata cannot be
    // read counts as deleted, as it does for the OS watcher.
    out.kind = LocationCheck::Kind::deleted;
    return out;
  }
  out.kind = LocationCheck::Kind::present;
  return out;
}

// The shadow road's file work: compare, then write the starting content as a backup.
struct ShadowBackup {
  enum class Kind { unchanged, written, read_failed, write_failed } kind = Kind::unchanged;
  std::size_t after = 0;
  std::string text;  // the backup's path, or the error text
};

// Writes the starting content, not what is on disk now, into the folder derived from workspace,
// session and file. It does not look at the current file, which is why it also serves files that
// are already deleted.
base::Result<std::string> write_shadow_backup(const std::string& file_path, const std::string& workspace_path,
                                              const std::string& session_id, std::string_view before) {
  auto root = backup::backup_root_dir();
  if (!root) return base::fail(std::move(root.error()));
  auto folder = backup::backup_object_dir(*root, workspace_path, session_id, file_path);
  if (!folder) return base::fail(std::move(folder.error()));
  if (auto made = backup::create_backup_folder(*root, *folder); !made) {
    return base::fail(fmt::format("Failed to create backup directory: {}", made.error().message));
  }
  auto written = backup::write_backup_file(*folder, file_path, before, std::chrono::system_clock::now());
  if (!written) return base::fail(fmt::format("Failed to write backup from shadow copy: {}", written.error().message));
  auto text = written->string();
  // The path goes into a JSON event, and JSON strings must be valid UTF-8. If the lossy conversion
  // changes anything, the text would no longer name the backup.
  if (base::lossy_utf8(text) != text) return base::fail("Invalid backup path");
  return text;
}

// Reads the file as the tool call left it and compares it byte for byte with the starting content.
// Equal content writes nothing. The starting content is borrowed, so the caller must keep the
// shadow copy alive until this returns.
ShadowBackup shadow_backup(const std::string& file_path, const std::string& workspace_path,
                           const std::string& session_id, const std::string& before) {
  auto current = read_whole(file_path);
  if (!current) {
    return {ShadowBackup::Kind::read_failed, 0, fmt::format("Failed to read current file content: {}", current.error().message)};
  }
  if (*current == before) return {ShadowBackup::Kind::unchanged, current->size(), {}};
  log::info(kT, "[AcpFileWatcher] 🔄 Content changed: before={} bytes, after={} bytes", before.size(), current->size());
  auto written = write_shadow_backup(file_path, workspace_path, session_id, before);
  if (!written) return {ShadowBackup::Kind::write_failed, current->size(), std::move(written.error().message)};
  return {ShadowBackup::Kind::written, current->size(), std::move(*written)};
}

// A failed emit is logged and goes no further, so a backup already on disk still counts as a
// success. The lines are passed as arguments to "{}", which means braces in them are not read as
// format fields.
void emit_logged(TrackingHost& host, std::string_view event, const json& payload, std::string_view ok_line,
                 std::string_view failure_line) {
  if (auto s = host.emit(event, payload); s) {
    log::info(kT, "{}", ok_line);
  } else {
    log::error(kT, "{}{}", failure_line, s.error().message);
  }
}

json backup_event(const std::string& session_id, const std::string& file_path, const std::string& tool_call_id,
                  std::string backup_type, std::optional<std::string> backup_path, bool success) {
  backup::FileBackupCreatedEvent event{.session_id = session_id,
                                       .file_path = file_path,
                                       .tool_call_id = tool_call_id,
                                       .backup_type = std::move(backup_type),
                                       .backup_file_path = std::move(backup_path),
                                       .success = success,
                                       .source = std::string(kAcpSource)};
  return backup::to_json(event);
}

// Everything one backup task owns.
struct BackupJob {
  // Jobs are held by shared pointer and captured by the pool work, so the strings, the host and
  // the shadow copy live until the last user is done, even after the session has been stopped.
  std::string file_path;  // canonical: what is read, and the key of the shadow copy and the store
  std::string reported;   // what the events name (reported_path)
  std::string workspace_path;
  std::string session_id;
  std::string tool_call_id;
  std::shared_ptr<TrackingHost> host;
  std::shared_ptr<const AcpShadowCopy> shadow;
};

// Null means there is no starting content: the session has no copy, or the file was new or was
// skipped by the scan. A file that was empty gives a pointer to an empty string instead. The
// pointer leads into the shared map and is valid while the job exists.
const std::string* before_content(const BackupJob& job) {
  if (!job.shadow) return nullptr;
  const auto it = job.shadow->find(job.file_path);
  return it == job.shadow->end() ? nullptr : &it->second;
}

// Takes one of two roads. Without starting content the store handles the file and the event says
// "NEW"; with it the content is compared and, if changed, the old bytes are saved and the event
// says "EDIT". Events are sent after the pool work has been awaited, not from the pool thread.
asio::awaitable<base::Status> backup_file_immediate(std::shared_ptr<BackupJob> job) {
  log::info(kT, "[AcpFileWatcher] 📦 backup_file_immediate: file={}, session={}, tool_call_id={}", job->file_path,
            id_tail(job->session_id), id_tail(job->tool_call_id, 12));
  auto& pool = job->host->blocking_pool();
  const std::string* before = before_content(*job);
  // A file that the scan left out as too large or binary also comes this way, since absence from
  // the copy is all that is known about it.
  if (before == nullptr) {
    log::info(kT, "[AcpFileWatcher] 🆕 No shadow copy found - treating as new file (immutable shadow copy policy)");
    auto copying = run_blocking(pool, [job] {
      return backup::backup_file_for_edit_blocking(job->file_path, job->workspace_path, job->session_id);
    });
    auto result = co_await std::move(copying);
    if (!result) {
      log::error(kT, "[AcpFileWatcher] ❌ backup_file_for_edit failed: {}", result.error().message);
      co_return base::fail(std::move(result.error()));
    }
    // The store's own success flag and optional path are passed on as they are, so the web UI sees
    // them even though this coroutine returns a success.
    auto payload = backup_event(job->session_id, job->reported, job->tool_call_id, "NEW", result->backup_path,
                                result->success);
    emit_logged(*job->host, backup::kFileBackupCreatedEvent, payload,
                "[AcpFileWatcher] ✅ Emitted file-backup-created event to frontend",
                "[AcpFileWatcher] ❌ Failed to emit file-backup-created event: ");
    co_return base::Status{};
  }

  log::info(kT, "[AcpFileWatcher] 📸 Using shadow copy as 'before' state ({} bytes)", before->size());
  // The job is captured although the pointer alone would give the bytes: it owns the map that the
  // pointer leads into.
  auto comparing = run_blocking(pool, [job, before] {
    return shadow_backup(job->file_path, job->workspace_path, job->session_id, *before);
  });
  auto outcome = co_await std::move(comparing);
  switch (outcome.kind) {
    // Not logged here, because run_acp_backup_task logs every error it gets back.
    case ShadowBackup::Kind::read_failed: co_return base::fail(std::move(outcome.text));
    // An unchanged file counts as a success, but no event is sent since there is no backup to
    // offer.
    case ShadowBackup::Kind::unchanged:
      log::info(kT, "[AcpFileWatcher] ⏭️ Content unchanged, skipping backup");
      co_return base::Status{};
    case ShadowBackup::Kind::write_failed:
      log::error(kT, "[AcpFileWatcher] ❌ Failed to create backup from shadow copy: {}", outcome.text);
      co_return base::fail(std::move(outcome.text));
    case ShadowBackup::Kind::written: break;
  }
  log::info(kT, "[AcpFileWatcher] 📦 ✅ Backup created from shadow copy: {} ({} bytes)", outcome.text, before->size());
  log::info(kT, "[AcpFileWatcher] 📦 Backup result: success=true, is_new_file=false, backup_path=Some({:?})",
            outcome.text);
  auto payload = backup_event(job->session_id, job->reported, job->tool_call_id, "EDIT", outcome.text, true);
  emit_logged(*job->host, backup::kFileBackupCreatedEvent, payload,
              "[AcpFileWatcher] ✅ Emitted file-backup-created event to frontend",
              "[AcpFileWatcher] ❌ Failed to emit file-backup-created event: ");
  co_return base::Status{};
}

// The end of the line for errors: the task is spawned detached, so nobody receives a result and a
// failure has to be logged here.
asio::awaitable<void> run_acp_backup_task(std::shared_ptr<BackupJob> job) {
  auto backing_up = backup_file_immediate(job);
  auto done = co_await std::move(backing_up);
  if (done) {
    log::info(kT, "[AcpFileWatcher] ✅ Backup succeeded: {}", job->file_path);
  } else {
    log::error(kT, "[AcpFileWatcher] ❌ Backup failed for {}: {}", job->file_path, done.error().message);
  }
}

// A file the call removed (or moved away): its starting content becomes a backup first, so the
// removal can be undone, then the web UI learns of the deletion.
asio::awaitable<void> run_deleted_task(std::shared_ptr<BackupJob> job) {
  // No comparison is needed, since a file that is gone differs from its starting content in any
  // case. Without starting content this step is skipped and only the deletion is announced.
  if (const std::string* before = before_content(*job)) {
    auto writing = run_blocking(job->host->blocking_pool(), [job, before] {
      return write_shadow_backup(job->file_path, job->workspace_path, job->session_id, *before);
    });
    auto written = co_await std::move(writing);
    // A failed backup is logged but does not hold back the deletion event below. When the backup
    // works, its event goes out first, so the web UI can know of the saved content before it hears
    // that the file is gone.
    if (written) {
      log::info(kT, "[AcpFileWatcher] 📦 ✅ Backup of deleted file from shadow copy: {} ({} bytes)", *written,
                before->size());
      auto payload = backup_event(job->session_id, job->reported, job->tool_call_id, "EDIT", *written, true);
      emit_logged(*job->host, backup::kFileBackupCreatedEvent, payload,
                  "[AcpFileWatcher] ✅ Emitted file-backup-created event to frontend",
                  "[AcpFileWatcher] ❌ Failed to emit file-backup-created event: ");
    } else {
      log::error(kT, "[AcpFileWatcher] ❌ Failed to create backup from shadow copy: {}", written.error().message);
    }
  }
  const json payload{{"sessionId", job->session_id},
                     {"filePath", job->reported},
                     {"isDeleted", true},
                     {"success", true},
                     {"source", kAcpSource}};
  emit_logged(*job->host, kFileDeletedEvent, payload, "[AcpFileWatcher] ✅ Emitted file-deleted event",
              "[AcpFileWatcher] ❌ Failed to emit file-deleted event: ");
}

// The match is exact and case-sensitive. A call of another kind, such as "read", is dropped before
// its locations are looked at.
bool is_file_modifying(std::string_view kind) { return kind == "edit" || kind == "delete" || kind == "move"; }

}  // namespace

base::Status TrackingHost::emit_json_text(std::string_view event, std::string json_text) {
  // The last argument turns exceptions off, so malformed text gives a discarded value, which
  // becomes an ordinary error instead of a throw.
  auto payload = json::parse(json_text, nullptr, false);
  if (payload.is_discarded()) return base::fail("the payload is not JSON");
  return emit(event, payload);
}

// Returns the last n characters, or the whole id when it is no longer than that. For "abcdef" and
// n = 4 there are 6 characters, 2 are skipped and "cdef" is left.
std::string id_tail(std::string_view id, std::size_t n) {
  const std::size_t chars = base::count_chars(id);
  if (chars <= n) return std::string(id);
  std::size_t skip = chars - n;
  std::size_t at = 0;
  while (skip > 0 && at < id.size()) {
    // Steps over whole characters rather than bytes, so the cut cannot fall inside a multi-byte
    // UTF-8 sequence. For "é12" and n = 2, one step moves two bytes and leaves "12".
    at += base::utf8::sequence_at(id, at).length;
    --skip;
  }
  return std::string(id.substr(at));
}

// Turns a reported location into a canonical path strictly inside the root, or nothing. With root
// "/w", where "/w/src" links to "/w/lib" and "new" does not exist, "src/new/a.txt" has the
// existing part "/w/src", which resolves to "/w/lib", and the result is "/w/lib/new/a.txt".
std::optional<std::string> confine_location(std::string_view location, const std::string& root) {
  // System calls end a path at the first NUL, so a name containing one could be checked as one
  // path and opened as another.
  if (location.empty() || location.find('\0') != std::string_view::npos) return std::nullopt;
  fs::path path{std::string(location)};
  if (path.is_relative()) path = fs::path(root) / path;
  // The longest beginning whose metadata can be read is resolved; the rest is taken as written,
  // whatever stopped the walk there (a missing part, a refused access, a link loop), so that such
  // a location is judged by where it lies rather than dropped.
  fs::path existing;
  auto part = path.begin();
  for (; part != path.end(); ++part) {
    auto next = existing / *part;
    std::error_code ec;
    if (!fs::exists(fs::status(next, ec))) break;
    existing = std::move(next);
  }
  fs::path resolved;
  if (!existing.empty()) {
    std::error_code ec;
    // Links are followed here, before the missing part is added, so a link that leaves the
    // workspace shows its real target to the check below.
    resolved = fs::canonical(existing, ec);
    if (ec) return std::nullopt;
  }
  for (; part != path.end(); ++part) resolved /= *part;
  // Removes the ".." parts left in the unresolved rest. With root "/w" and no "/w/new", the
  // location "new/../../etc/x" becomes "/etc/x" and is refused below; as unnormalised text it
  // would have passed the prefix test.
  auto text = resolved.lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  if (!strictly_below(text, root)) return std::nullopt;
  return text;
}

// Swaps the canonical root for the workspace path as the caller wrote it, so events use names the
// caller knows. With root "/real/w" and workspace "/link/w/", the file "/real/w/src/a" is reported
// as "/link/w/src/a". A relative workspace path, or a file outside the root, gives the canonical
// path unchanged.
std::string reported_path(const std::string& canonical, const std::string& root, const std::string& workspace_path) {
  if (!workspace_path.starts_with('/') || !strictly_below(canonical, root)) return canonical;
  std::string out = workspace_path;
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  // The workspace "/" keeps its slash through the trimming above, so another one is added only for
  // longer paths.
  if (!out.ends_with('/')) out.push_back('/');
  // Skips the root and its separator. The root "/" is both in one character, so only 1 is skipped
  // there; otherwise the first letter of the name would be lost.
  out.append(std::string_view(canonical).substr(root == "/" ? 1 : root.size() + 1));
  return out;
}

// Expects a canonical root and adds to stats and shadow without clearing them. A file already in
// the shadow copy is neither read nor counted again.
base::Status scan_shadow_copy(const std::string& root, const FileExclusion& rules, ScanStats& stats,
                              AcpShadowCopy& shadow) {
  Scan scan(root, rules, stats, shadow);
  return scan.folder(root);
}

AcpFileWatcherService::AcpFileWatcherService() : AcpFileWatcherService(Options{}) {}

AcpFileWatcherService::AcpFileWatcherService(Options options) : options_(options) {
  log::info(kT, "[AcpFileWatcher] 🚀 Initializing AcpFileWatcherService");
}

// The strings are taken by value because the caller's may be gone when the coroutine resumes; the
// pool must outlive the call. The session is registered only after a successful scan, so a failed
// restart leaves an earlier session in place, and a successful one replaces it.
asio::awaitable<base::Status> AcpFileWatcherService::start_watching(std::string session_id, std::string workspace_path,
                                                                    asio::thread_pool& pool) {
  log::info(kT, "[AcpFileWatcher] 🎬 START_WATCHING called: session={}, workspace={}", id_tail(session_id),
            workspace_path);
  auto scanning = run_blocking(pool, [workspace_path] { return scan_workspace(workspace_path); });
  auto scan = co_await std::move(scanning);
  if (!scan.status) co_return std::move(scan.status);
  const auto files = scan.shadow->size();
  log::info(kT, "[AcpFileWatcher] ✅ Shadow copy created: {} files cached in memory", files);
  {
    // The lock covers only the insertion and is not held across a co_await, since the coroutine
    // could resume on another thread and a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(sessions_mutex_);
    // The start time is taken after the scan, so a long scan does not use up the cooldown.
    sessions_.insert_or_assign(session_id, Session{.workspace_path = workspace_path,
                                                   .root = std::move(scan.root),
                                                   .rules = std::move(scan.rules),
                                                   .shadow = std::move(scan.shadow),
                                                   .started = std::chrono::steady_clock::now()});
  }
  log::info(kT, "[AcpFileWatcher] 🎉 AcpFileWatcher fully initialized for session {} on {}", id_tail(session_id),
            workspace_path);
  co_return base::Status{};
}

void AcpFileWatcherService::stop_watching(std::string_view session_id) {
  const auto tail = id_tail(session_id);
  log::info(kT, "[AcpFileWatcher] 🛑 STOP_WATCHING called: session={}", tail);
  // The session is moved out under the lock but destroyed when the function returns. Freeing a
  // large shadow copy therefore does not hold up others waiting for the mutex. Running tasks may
  // still keep the copy alive.
  std::optional<Session> removed;
  {
    std::lock_guard sessions(sessions_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      removed = std::move(it->second);
      sessions_.erase(it);
    }
    // This is the one place that holds both mutexes, sessions first and cache second. Code that
    // needs both must keep this order, or two threads could block each other.
    std::lock_guard cache(cache_mutex_);
    // Cached calls are removed even when no session was registered under the id. Each entry leaves
    // both maps together, and erase supplies the next valid iterator.
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (it->second.call.session_id == session_id) {
        cache_order_.erase(it->second.order);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (removed) {
    log::info(kT, "[AcpFileWatcher] 🧹 Start time removed for session {}", tail);
    log::info(kT, "[AcpFileWatcher] 🧹 Shadow copy removed for session {} ({} files freed from memory)", tail,
              removed->shadow ? removed->shadow->size() : 0);
    log::info(kT, "[AcpFileWatcher] 🧹 Workspace path removed for session {}", tail);
  }
  log::info(kT, "[AcpFileWatcher] 🧹 Tool call cache cleaned for session {}", tail);
}

std::size_t AcpFileWatcherService::active_watcher_count() const {
  std::lock_guard lock(sessions_mutex_);
  return sessions_.size();
}

// Keeps at most cache_capacity calls and drops those written longest ago. Reading a call does not
// renew it, but caching the same id again does. A capacity of 0 removes the new entry at once.
void AcpFileWatcherService::cache_tool_call(std::string tool_call_id, std::string kind,
                                            std::vector<std::string> locations, std::string session_id) {
  log::info(kT, "[AcpFileWatcher] 📝 Caching tool_call: id={}, kind={}, locations={}", id_tail(tool_call_id), kind,
            locations.size());
  std::lock_guard lock(cache_mutex_);
  if (auto it = cache_.find(tool_call_id); it != cache_.end()) {
    // The old order number must go with the old entry. Left behind, it would later count as the
    // oldest and evict the renewed call under the same id.
    cache_order_.erase(it->second.order);
    cache_.erase(it);
  }
  const auto order = next_order_++;
  // The id is copied here first because the next statement moves it into the cache.
  cache_order_.emplace(order, tool_call_id);
  cache_.emplace(std::move(tool_call_id),
                 CacheEntry{CachedToolCall{std::move(kind), std::move(locations), std::move(session_id)}, order});
  // With a capacity of 2 and the calls A, B, A, C, the second A gets a newer number than B, so
  // adding C evicts B and keeps A and C.
  while (cache_.size() > options_.cache_capacity && !cache_order_.empty()) {
    auto oldest = cache_order_.begin();
    cache_.erase(oldest->second);
    cache_order_.erase(oldest);
  }
}

// Returns a copy, so the caller can use it across suspensions without holding the lock. The entry
// stays cached until it is evicted, replaced or its session is stopped.
std::optional<CachedToolCall> AcpFileWatcherService::cached_tool_call(std::string_view tool_call_id) const {
  std::lock_guard lock(cache_mutex_);
  auto it = cache_.find(std::string(tool_call_id));
  if (it == cache_.end()) return std::nullopt;
  return it->second.call;
}

std::size_t AcpFileWatcherService::cached_tool_call_count() const {
  std::lock_guard lock(cache_mutex_);
  return cache_.size();
}

std::shared_ptr<const AcpShadowCopy> AcpFileWatcherService::shadow_copy(std::string_view session_id) const {
  auto s = session(session_id);
  return s ? s->shadow : nullptr;
}

// The copy duplicates the strings but shares the rules and the shadow copy through their pointers,
// so it stays cheap for large workspaces and remains usable after stop_watching.
std::optional<AcpFileWatcherService::Session> AcpFileWatcherService::session(std::string_view session_id) const {
  std::lock_guard lock(sessions_mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

// Filters the update by status, cached call, kind and cooldown before any file work, then checks
// the locations one after another. It returns once the tasks are spawned, not when the backups are
// finished. Arguments are taken by value because they must outlast the suspensions.
asio::awaitable<void> AcpFileWatcherService::process_tool_call_update(std::string tool_call_id, std::string status,
                                                                      std::shared_ptr<TrackingHost> host) {
  const auto id = id_tail(tool_call_id);
  log::debug(kT, "[AcpFileWatcher] 📨 Tool call update: tool_call={}, status={}", id, status);
  if (status != "completed") {
    log::debug(kT, "[AcpFileWatcher] ⏭️ Skipping non-completed tool call: status={}", status);
    co_return;
  }
  auto call = cached_tool_call(tool_call_id);
  if (!call) {
    log::debug(kT, "[AcpFileWatcher] ⏭️ No cached tool_call found for: {}", id);
    co_return;
  }
  log::info(kT, "[AcpFileWatcher] ✅ Found cached tool_call: kind={}, locations={}, session={}", call->kind,
            call->locations.size(), id_tail(call->session_id));
  if (!is_file_modifying(call->kind)) {
    log::debug(kT, "[AcpFileWatcher] ⏭️ Skipping non-file-modifying tool call: kind={}", call->kind);
    co_return;
  }
  // Taken once for the whole call, so all locations are judged by the same root and rules even if
  // the session is stopped or restarted meanwhile.
  auto watched = session(call->session_id);
  if (watched) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - watched->started);
    // Compares whole milliseconds, so 499.9 ms counts as 499. An elapsed time equal to the
    // cooldown is let through.
    if (elapsed < options_.cooldown) {
      log::info(kT, "[AcpFileWatcher] ⏸️ Cooldown: Ignoring tool call {}ms after start", elapsed.count());
      co_return;
    }
  }
  if (call->locations.empty()) {
    log::debug(kT, "[AcpFileWatcher] ⏭️ No file paths in cached tool call");
    co_return;
  }
  log::info(kT, "[AcpFileWatcher] 📝 Processing {} file(s) from completed {} tool call", call->locations.size(),
            call->kind);
  // Without a session there is no root to confine the locations to, so no file is touched.
  if (!watched) {
    log::warn(kT, "[AcpFileWatcher] ⚠️ No workspace path found for session");
    co_return;
  }
  // The spawned tasks continue on the executor this coroutine runs on; only their file work goes
  // to the pool.
  auto executor = co_await asio::this_coro::executor;
  auto& pool = host->blocking_pool();
  // Two locations that name one file (written two ways) give it one backup.
  std::set<std::string> done;
  for (const auto& location : call->locations) {
    log::info(kT, "[AcpFileWatcher] 🔍 Processing file: {}", location);
    // The values are copied into the lambda so that the pool thread does not read from this
    // coroutine's frame.
    auto checking = run_blocking(
        pool, [location, root = watched->root, workspace = watched->workspace_path, rules = watched->rules] {
          return check_location(location, root, workspace, *rules);
        });
    auto check = co_await std::move(checking);
    using K = LocationCheck::Kind;
    if (check.kind == K::outside) {
      log::warn(kT, "[AcpFileWatcher] 🚫 Ignoring file outside the workspace {}: {}", watched->root, location);
      continue;
    }
    if (check.kind == K::excluded) {
      log::info(kT, "[AcpFileWatcher] 🚫 Ignoring file ({}): {}", check.detail, check.path);
      continue;
    }
    // Duplicates can be spotted only after the check, once both spellings have the same canonical
    // path: "a.txt" and "./a.txt" both become "/w/a.txt" under the root "/w".
    if (!done.insert(check.path).second) continue;
    // check.path is copied rather than moved because the log lines below still use it.
    auto job = std::make_shared<BackupJob>(BackupJob{.file_path = check.path,
                                                     .reported = std::move(check.reported),
                                                     .workspace_path = watched->workspace_path,
                                                     .session_id = call->session_id,
                                                     .tool_call_id = tool_call_id,
                                                     .host = host,
                                                     .shadow = watched->shadow});
    if (check.kind == K::deleted) {
      log::info(kT, "[AcpFileWatcher] 🗑️ File deleted: {}", check.path);
      auto task = run_deleted_task(std::move(job));
      // Spawned without waiting, so several files can be backed up at the same time. The job owns
      // all that the task needs after this coroutine has ended.
      asio::co_spawn(executor, std::move(task), asio::detached);
      continue;
    }
    log::info(kT, "[AcpFileWatcher] 🔥 Triggering backup for: {}", check.path);
    auto task = run_acp_backup_task(std::move(job));
    asio::co_spawn(executor, std::move(task), asio::detached);
  }
}

// The local static is initialised once, even when several threads make the first call together.
// The object is not destroyed by static destructors, so code that runs late during process exit
// can still use the reference.
AcpFileWatcherService& acp_file_watcher_service() {
  static AcpFileWatcherService* service = new AcpFileWatcherService();  // lives until the process ends
  return *service;
}

}  // namespace quarn::tracking
