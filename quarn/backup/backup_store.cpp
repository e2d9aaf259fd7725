/*
 * Keeps a copy of a file before it is edited, in folders created for the owner alone.
 * backup_file_for_edit_blocking does the whole job in order: it looks at the source, works out the
 * root and the folder, creates the folder, then streams the bytes into a newly created file. It
 * reports each stage through a BackupStep, from which backup_job_failure makes the message for a
 * job that failed by itself. backup_file_for_edit runs the same work on a blocking pool. Failures
 * travel as text in base::Result.
 */
#include "quarn/backup/backup_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/blocking_pool.h"
#include "base/text.h"
#include "quarn/framework/log.h"

namespace quarn::backup {

namespace fs = std::filesystem;
namespace log = framework::log;

namespace {

// Keeps the first 16 of the digest's 32 bytes, two lowercase hex digits each (0xaf gives "af"), so
// the result is 32 characters long and fit for a folder name whatever the text holds.
std::string sha256_prefix(std::string_view text) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// For ENOENT this reads like "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

// Text is valid exactly when the lossy conversion has nothing to change in it.
bool valid_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

std::int64_t unix_ms(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// What stands for the system's error when a blocking job failed by itself.
constexpr std::string_view kBackgroundFailed = "background task failed";

// How many suffixes one millisecond's backup name may try before the backup gives up.
constexpr unsigned kNameAttempts = 1000;

std::string os_errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// A new backup file, created exclusively and owner-only: the open descriptor and its path.
struct NewBackup {
  // Plain data with no destructor: whoever holds it has to close the descriptor or pass it to
  // discard.
  int fd = -1;
  fs::path path;
};

// The time is read once, so all attempts share a millisecond and differ only in the suffix:
// BACKUP_5.cpp, then BACKUP_5_1.cpp, BACKUP_5_2.cpp and so on.
base::Result<NewBackup> create_exclusive(const fs::path& folder, std::string_view file_path,
                                         std::chrono::system_clock::time_point now) {
  const auto ms = unix_ms(now);
  for (unsigned n = 0; n < kNameAttempts; ++n) {
    auto path = folder / backup_file_name_ms(file_path, ms, n);
    // O_EXCL makes the check for an existing name and the creation one step, so two backups
    // running at once cannot get the same file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return NewBackup{fd, std::move(path)};
    // Only a taken name is worth another try; an error such as missing permission would meet the
    // next name too.
    if (errno != EEXIST) return base::fail(os_errno_text(errno));
  }
  return base::fail(os_errno_text(EEXIST));
}

// A write may take fewer bytes than offered, so the rest is offered again until none is left. On
// false, errno still holds the cause, and callers must read it before any other call.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Closes and removes a backup that could not be completed, keeping the first error.
std::unexpected<base::Error> discard(NewBackup& backup, int err) {
  ::close(backup.fd);
  ::unlink(backup.path.c_str());
  // The caller passes the error in because close and unlink above may change errno.
  return base::fail(os_errno_text(err));
}

// Copies the file at `source` into a new backup in `folder`, streaming.
base::Result<fs::path> copy_into_backup(const std::string& source, const fs::path& folder, std::string_view file_path) {
  // Opened before the backup is created, so a source that cannot be read leaves no empty backup
  // behind.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(os_errno_text(errno));
  auto backup = create_exclusive(folder, file_path, std::chrono::system_clock::now());
  if (!backup) {
    ::close(in);
    return base::fail(std::move(backup.error()));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    // Zero is the end of the file; an empty source thus gives an empty backup, not an error.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before the close below, which may overwrite errno.
      const int err = errno;
      ::close(in);
      return discard(*backup, err);
    }
    if (!write_all_fd(backup->fd, std::string_view(buffer, static_cast<std::size_t>(n)))) {
      const int err = errno;
      ::close(in);
      return discard(*backup, err);
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so an error here removes the copy
  // instead of returning its path. The descriptor is not closed a second time.
  if (::close(backup->fd) != 0) {
    const int err = errno;
    ::unlink(backup->path.c_str());
    return base::fail(os_errno_text(err));
  }
  return std::move(backup->path);
}

}  // namespace

base::Result<fs::path> backup_root_dir() {
  // An empty HOME counts as unset and leads to the user database below.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".quarn";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system names no limit, hence the fallback size. The strings of the
  // entry lie in this buffer, which has to live until the path is built.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of zero with a null result means that the user has no entry, so both are checked.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir) / ".quarn";
  }
  return base::fail("Could not find home directory");
}

// Hashes the text exactly as given: "/work/a" and "/work/a/" are two different projects.
std::string project_id_for_workspace(std::string_view workspace_path) { return sha256_prefix(workspace_path); }

std::string file_path_hash(std::string_view file_path) { return sha256_prefix(file_path); }

// Accepts just a single path component. "a.b" passes, while "..", "a/b" and the empty name do not;
// joined to a path, these could leave the folder, add levels or name the parent itself.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Result<fs::path> backup_object_dir(const fs::path& root, std::string_view workspace_path,
                                         std::string_view session_id, std::string_view file_path) {
  // The session id is the one argument that enters the path unhashed, so it is checked before the
  // join.
  if (!is_plain_name(session_id)) return base::fail(fmt::format("Invalid session id for a backup folder: {:?}", std::string(session_id)));
  return root / "projects" / project_id_for_workspace(workspace_path) / "fileHistory" / fs::path(std::string(session_id)) /
         "object" / file_path_hash(file_path);
}

// The extension comes from the last path component: "/src/main.cpp" gives "cpp" and "a.tar.gz"
// gives "gz". "Makefile" has no dot and ".bashrc" has it only in front, so both give "txt".
std::string backup_file_name_ms(std::string_view file_path, std::int64_t ms, unsigned n) {
  std::string_view last = file_path;
  while (!last.empty() && last.back() == '/') last.remove_suffix(1);
  if (const auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  std::string extension = "txt";
  if (!last.empty() && last != "." && last != "..") {
    const auto dot = last.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      extension = std::string(last.substr(dot + 1));
    }
  }
  if (n == 0) return fmt::format("BACKUP_{}.{}", ms, extension);
  return fmt::format("BACKUP_{}_{}.{}", ms, n, extension);
}

// Creates the levels one by one, so that each new folder from the root down gets mode 0700.
// Folders that already exist keep their mode.
base::Status create_backup_folder(const fs::path& root, const fs::path& folder) {
  std::error_code ec;
  // Above the root: whatever the system gives (the home folder exists in practice).
  if (root.has_parent_path()) {
    fs::create_directories(root.parent_path(), ec);
    if (ec) return base::fail(os_error_text(ec));
  }
  const auto make = [](const fs::path& dir) -> base::Status {
    // An existing folder is the normal case from the second backup on, and another job may create
    // it at the same moment.
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    return base::fail(os_errno_text(errno));
  };
  if (auto s = make(root); !s) return s;
  // For the root /h/.quarn and the folder /h/.quarn/projects/x this is projects/x. An empty result
  // or a leading ".." means that the folder is not below the root; it is then created with the
  // default modes.
  const auto relative = folder.lexically_relative(root);
  if (relative.empty() || *relative.begin() == "..") {
    fs::create_directories(folder, ec);
    if (ec) return base::fail(os_error_text(ec));
    return {};
  }
  fs::path dir = root;
  for (const auto& part : relative) {
    dir /= part;
    if (auto s = make(dir); !s) return s;
  }
  return {};
}

// Like copy_into_backup, but with the content from memory and the time from the caller. It does
// not create the folder, which must exist.
base::Result<fs::path> write_backup_file(const fs::path& folder, std::string_view file_path, std::string_view content,
                                         std::chrono::system_clock::time_point now) {
  auto backup = create_exclusive(folder, file_path, now);
  if (!backup) return base::fail(std::move(backup.error()));
  // errno is read as the argument, before discard closes and unlinks.
  if (!write_all_fd(backup->fd, content)) return discard(*backup, errno);
  if (::close(backup->fd) != 0) {
    const int err = errno;
    ::unlink(backup->path.c_str());
    return base::fail(os_errno_text(err));
  }
  return std::move(backup->path);
}

std::string backup_file_name(std::string_view file_path, std::chrono::system_clock::time_point now) {
  return backup_file_name_ms(file_path, unix_ms(now));
}

nlohmann::json to_json(const BackupResult& result) {
  nlohmann::json out = nlohmann::json::object();
  out["success"] = result.success;
  // The key is present for a new file too, with null as its value.
  out["backup_path"] = result.backup_path ? nlohmann::json(*result.backup_path) : nlohmann::json(nullptr);
  out["is_new_file"] = result.is_new_file;
  return out;
}

std::string backup_job_failure(BackupStep step) {
  switch (step) {
    case BackupStep::inspect: return fmt::format("Failed to read file information: {}", kBackgroundFailed);
    case BackupStep::create_folder: return fmt::format("Failed to create backup directory: {}", kBackgroundFailed);
    // Leaves the switch for the return below it, which also answers a value outside the
    // enumeration.
    case BackupStep::copy: break;
  }
  return fmt::format("Failed to copy file to backup: {}", kBackgroundFailed);
}

base::Result<BackupResult> backup_file_for_edit_blocking(std::string_view file_path, std::string_view workspace_path,
                                                         std::string_view session_id, BackupStep* step) {
  // Set before a stage begins, so that it names the stage under way if the job dies there. A null
  // pointer turns the reporting off.
  const auto reach = [step](BackupStep s) {
    if (step != nullptr) *step = s;
  };
  reach(BackupStep::inspect);
  const std::string path(file_path);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int err = errno;
    // Only a file that is not there is new; a file we merely cannot look at may well exist, and
    // treating it as new would let the write replace it without a copy.
    if (err == ENOENT) {
      // ENOENT also covers a missing parent folder. A parent that is a regular file gives ENOTDIR
      // and ends in the error below.
      log::info(kBackupTarget, "📦 [BACKUP] File doesn't exist yet, marking as new file: {}", path);
      return BackupResult{.success = true, .backup_path = std::nullopt, .is_new_file = true};
    }
    return base::fail(fmt::format("Failed to read file information: {}",
                                  os_error_text(std::error_code(err, std::generic_category()))));
  }
  log::info(kBackupTarget, "📦 [BACKUP] File exists, creating backup for: {}", path);

  auto root = backup_root_dir();
  if (!root) return base::fail(std::move(root.error()));
  const auto project_id = project_id_for_workspace(workspace_path);
  log::info(kBackupTarget, "📦 [BACKUP] Using centralized storage: project_id={}, session_id={}, workspace={}", project_id,
            session_id, workspace_path);

  // A bad session id ends the job here, before anything is created on disk.
  auto folder = backup_object_dir(*root, workspace_path, session_id, file_path);
  if (!folder) return base::fail(std::move(folder.error()));
  reach(BackupStep::create_folder);
  if (auto made = create_backup_folder(*root, *folder); !made) {
    return base::fail(fmt::format("Failed to create backup directory: {}", made.error().message));
  }

  // Exclusive creation: a name taken by an earlier backup (same file, same millisecond) is never
  // overwritten; the backup takes the next free suffix instead.
  reach(BackupStep::copy);
  auto copied = copy_into_backup(path, *folder, file_path);
  if (!copied) return base::fail(fmt::format("Failed to copy file to backup: {}", copied.error().message));
  const fs::path target = std::move(*copied);
  auto target_text = target.string();
  // The copy stays: it is a good backup, only its name cannot be shown as text.
  if (!valid_utf8(target_text)) return base::fail("Invalid backup path");
  log::info(kBackupTarget, "📦 [BACKUP] ✅ Backup created successfully: {}", target_text);
  return BackupResult{.success = true, .backup_path = std::move(target_text), .is_new_file = false};
}

// Takes its strings by value, since the coroutine may still run when the caller's own are gone.
// The last parameter has no name and is not used.
boost::asio::awaitable<base::Result<BackupResult>> backup_file_for_edit(base::BlockingPool& pool, std::string file_path,
                                                                        std::string workspace_path,
                                                                        std::string session_id, std::string) {
  // g++ 12 destroys a temporary argument of a coroutine call inside co_await twice (a closure
  // holding the strings, or a shared pointer to them, is released once too often): the pool task
  // is made in a statement of its own.
  struct Args {
    std::string file, workspace, session;
  };
  auto args = std::make_shared<Args>(Args{std::move(file_path), std::move(workspace_path), std::move(session_id)});
  auto backup = run_backup_job(
      pool, [args](BackupStep& step) { return backup_file_for_edit_blocking(args->file, args->workspace, args->session, &step); });
  co_return co_await std::move(backup);
}

nlohmann::json to_json(const FileBackupCreatedEvent& event) {
  nlohmann::json out = nlohmann::json::object();
  out["sessionId"] = event.session_id;
  out["filePath"] = event.file_path;
  out["toolCallId"] = event.tool_call_id;
  out["backupType"] = event.backup_type;
  out["backupFilePath"] = event.backup_file_path ? nlohmann::json(*event.backup_file_path) : nlohmann::json(nullptr);
  out["success"] = event.success;
  // Unlike backupFilePath, which turns into null, an unset source leaves its key out.
  if (event.source) out["source"] = *event.source;
  return out;
}

}  // namespace quarn::backup
