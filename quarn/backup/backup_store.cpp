#include "quarn/backup/backup_store.h"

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

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

bool valid_utf8(std::string_view text) { return base::lossy_utf8(text) == text; }

std::int64_t unix_ms(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// What stands for the system's error when a blocking job failed by itself.
constexpr std::string_view kBackgroundFailed = "background task failed";

// How many later milliseconds a backup name may move on to before the backup gives up.
constexpr int kNameAttempts = 1000;

}  // namespace

base::Result<fs::path> backup_root_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".quarn";
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return fs::path(found->pw_dir) / ".quarn";
  }
  return base::fail("Could not find home directory");
}

std::string project_id_for_workspace(std::string_view workspace_path) { return sha256_prefix(workspace_path); }

std::string file_path_hash(std::string_view file_path) { return sha256_prefix(file_path); }

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

base::Result<fs::path> backup_object_dir(const fs::path& root, std::string_view workspace_path,
                                         std::string_view session_id, std::string_view file_path) {
  if (!is_plain_name(session_id)) return base::fail(fmt::format("Invalid session id for a backup folder: {:?}", std::string(session_id)));
  return root / "projects" / project_id_for_workspace(workspace_path) / "fileHistory" / fs::path(std::string(session_id)) /
         "object" / file_path_hash(file_path);
}

std::string backup_file_name_ms(std::string_view file_path, std::int64_t ms) {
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
  return fmt::format("BACKUP_{}.{}", ms, extension);
}

std::string backup_file_name(std::string_view file_path, std::chrono::system_clock::time_point now) {
  return backup_file_name_ms(file_path, unix_ms(now));
}

nlohmann::json to_json(const BackupResult& result) {
  nlohmann::json out = nlohmann::json::object();
  out["success"] = result.success;
  out["backup_path"] = result.backup_path ? nlohmann::json(*result.backup_path) : nlohmann::json(nullptr);
  out["is_new_file"] = result.is_new_file;
  return out;
}

std::string backup_job_failure(BackupStep step) {
  switch (step) {
    case BackupStep::inspect: return fmt::format("Failed to read file information: {}", kBackgroundFailed);
    case BackupStep::create_folder: return fmt::format("Failed to create backup directory: {}", kBackgroundFailed);
    case BackupStep::copy: break;
  }
  return fmt::format("Failed to copy file to backup: {}", kBackgroundFailed);
}

base::Result<BackupResult> backup_file_for_edit_blocking(std::string_view file_path, std::string_view workspace_path,
                                                         std::string_view session_id, BackupStep* step) {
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

  auto folder = backup_object_dir(*root, workspace_path, session_id, file_path);
  if (!folder) return base::fail(std::move(folder.error()));
  std::error_code ec;
  reach(BackupStep::create_folder);
  fs::create_directories(*folder, ec);
  if (ec) return base::fail(fmt::format("Failed to create backup directory: {}", os_error_text(ec)));

  // Exclusive creation: a name taken by an earlier backup (same file, same millisecond) is never
  // overwritten; the next millisecond's name is tried instead.
  reach(BackupStep::copy);
  auto ms = unix_ms(std::chrono::system_clock::now());
  fs::path target;
  for (int attempt = 0;; ++attempt, ++ms) {
    target = *folder / backup_file_name_ms(file_path, ms);
    ec.clear();
    if (fs::copy_file(path, target, fs::copy_options::none, ec)) break;
    if (ec != std::errc::file_exists || attempt + 1 >= kNameAttempts) {
      return base::fail(fmt::format("Failed to copy file to backup: {}", os_error_text(ec)));
    }
  }
  auto target_text = target.string();
  // The copy stays: it is a good backup, only its name cannot be shown as text.
  if (!valid_utf8(target_text)) return base::fail("Invalid backup path");
  log::info(kBackupTarget, "📦 [BACKUP] ✅ Backup created successfully: {}", target_text);
  return BackupResult{.success = true, .backup_path = std::move(target_text), .is_new_file = false};
}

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
  if (event.source) out["source"] = *event.source;
  return out;
}

}  // namespace quarn::backup
