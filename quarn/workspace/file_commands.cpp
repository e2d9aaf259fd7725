#include "quarn/workspace/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/core.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <type_traits>

#include "base/text.h"
#include "quarn/framework/log.h"
#include "quarn/framework/runtime.h"
#include "quarn/workspace/fs_ops.h"
#include "quarn/workspace/workspace_log.h"

namespace workspace {
namespace {

namespace asio = boost::asio;

// What stands for the system's error when the blocking job itself failed (threw or was dropped).
constexpr std::string_view kBackgroundFailed = "background task failed";

// Runs `fn` as one job on the runtime's blocking pool and resumes the caller on its own executor
// with the result; nullopt when the job failed by itself.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> on_blocking_pool(framework::Runtime& runtime, F fn) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    // The job is made in a statement of its own: g++ 12 destroys a closure temporary written inside
    // a co_await expression twice.
    auto job = asio::co_spawn(
        runtime.blocking_pool(), [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); },
        asio::use_awaitable);
    out.emplace(co_await std::move(job));
  } catch (...) {
    out.reset();
  }
  co_return out;
}

// The system's error text for errno `e`, or the blocking job's own failure.
std::string error_of(const std::optional<int>& e) { return e ? os_error_text(*e) : std::string(kBackgroundFailed); }

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The stamp of a file from its stat, for get_file_stamp and write_file alike. The times keep their
// nanoseconds, since a write in place keeps the inode and often the size. The file system's clock
// moves in ticks of a few milliseconds, so such a write in the tick of the one before can leave the
// stamp as it was; a replacement through rename (write_file) gets a new inode.
std::string stamp_of(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

struct Listing {
  int error = 0;  // errno of the failed step, 0 when the listing was read to its end
  std::vector<std::string> names;
};

}  // namespace

asio::awaitable<base::Result<std::optional<std::string>>> write_file(framework::Runtime& runtime,
                                                                     std::string file_path, std::string content) {
  std::optional<struct stat> written;
  const auto e = co_await on_blocking_pool(runtime, [&] { return replace_file(file_path, content, &written); });
  if (!e || *e != 0) co_return base::fail(fmt::format("Failed to write file {}: {}", file_path, error_of(e)));
  if (!written) co_return std::nullopt;
  co_return stamp_of(*written);
}

asio::awaitable<base::Result<std::string>> read_file(framework::Runtime& runtime, std::string file_path) {
  std::string text;
  const auto e = co_await on_blocking_pool(runtime, [&] { return read_whole_file(file_path, text); });
  if (!e || *e != 0) co_return base::fail(fmt::format("Failed to read file {}: {}", file_path, error_of(e)));
  if (!is_valid_utf8(text))
    co_return base::fail(fmt::format("Failed to read file {}: stream did not contain valid UTF-8", file_path));
  co_return text;
}

base::Result<std::string> read_file_as_base64(std::string file_path) {
  std::string bytes;
  if (const int e = read_whole_file(file_path, bytes); e != 0)
    return base::fail(fmt::format("Failed to read file: {}", os_error_text(e)));
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    kVariant);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

asio::awaitable<bool> file_exists(framework::Runtime& runtime, std::string path) {
  const auto found = co_await on_blocking_pool(runtime, [&] {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0;
  });
  const bool answer = found.value_or(false);
  framework::log::debug(kLogTarget, "[file_exists] Checking: {} → {}", path, answer);
  co_return answer;
}

asio::awaitable<base::Result<FileMetadata>> get_file_metadata(framework::Runtime& runtime, std::string file_path) {
  struct stat st{};
  const auto e = co_await on_blocking_pool(runtime, [&] { return ::stat(file_path.c_str(), &st) == 0 ? 0 : errno; });
  if (!e || *e != 0)
    co_return base::fail(fmt::format("Failed to get file metadata {}: {}", file_path, error_of(e)));
  // Whole seconds are kept; the fraction is cut off, so a time before 1970 (a negative second,
  // with or without a fraction) has no such count.
  if (st.st_mtim.tv_sec < 0) co_return base::fail("Failed to convert time: second time provided was later than self");
  const bool dir = S_ISDIR(st.st_mode);
  co_return FileMetadata{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         dir ? 0 : static_cast<std::uint64_t>(st.st_size), !dir, dir};
}

asio::awaitable<base::Result<std::optional<std::string>>> get_file_stamp(framework::Runtime& runtime,
                                                                         std::string file_path) {
  struct stat st{};
  const auto e = co_await on_blocking_pool(runtime, [&] { return ::stat(file_path.c_str(), &st) == 0 ? 0 : errno; });
  if (e && (*e == ENOENT || *e == ENOTDIR)) co_return std::nullopt;
  if (!e || *e != 0) co_return base::fail(fmt::format("Failed to get file stamp {}: {}", file_path, error_of(e)));
  if (S_ISDIR(st.st_mode))
    co_return base::fail(fmt::format("Failed to get file stamp {}: {}", file_path, os_error_text(EISDIR)));
  co_return stamp_of(st);
}

asio::awaitable<base::Status> create_directory(framework::Runtime& runtime, std::string dir_path) {
  const auto e = co_await on_blocking_pool(runtime, [&] { return create_dir_all(dir_path); });
  if (e && *e == 0) co_return base::Status{};
  co_return base::fail(fmt::format("Failed to create directory {}: {}", dir_path, error_of(e)));
}

asio::awaitable<base::Status> delete_file(framework::Runtime& runtime, std::string file_path) {
  framework::log::info(kLogTarget, "[delete_file] 🗑️ Attempting to delete: {}", file_path);
  // unlink never removes a folder, and a file's own read-only mode does not stop it.
  const auto e = co_await on_blocking_pool(runtime, [&] { return ::unlink(file_path.c_str()) == 0 ? 0 : errno; });
  if (e && *e == 0) {
    framework::log::info(kLogTarget, "[delete_file] ✅ Successfully deleted: {}", file_path);
    co_return base::Status{};
  }
  const std::string error = error_of(e);
  framework::log::error(kLogTarget, "[delete_file] ❌ Failed to delete {}: {}", file_path, error);
  co_return base::fail(fmt::format("Failed to delete file {}: {}", file_path, error));
}

asio::awaitable<base::Status> delete_directory(framework::Runtime& runtime, std::string dir_path) {
  const auto e = co_await on_blocking_pool(runtime, [&] { return ::rmdir(dir_path.c_str()) == 0 ? 0 : errno; });
  if (e && *e == 0) co_return base::Status{};
  co_return base::fail(fmt::format("Failed to delete directory {}: {}", dir_path, error_of(e)));
}

base::Result<std::vector<DirectoryEntry>> read_directory(std::string dir_path) {
  DirHandle dir(::opendir(dir_path.c_str()));
  if (!dir) return base::fail(fmt::format("Failed to read directory: {}", os_error_text(errno)));
  const std::filesystem::path base_path(dir_path);
  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::fail(fmt::format("Failed to read entry: {}", os_error_text(errno)));
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    bool is_directory = entry->d_type == DT_DIR;
    // Some file systems leave the type out of the listing; only then is the entry looked at,
    // without following a link.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::fail(fmt::format("Failed to read metadata: {}", os_error_text(errno)));
      is_directory = S_ISDIR(st.st_mode);
    }
    entries.push_back(DirectoryEntry{base::lossy_utf8(entry->d_name),
                                     base::lossy_utf8((base_path / entry->d_name).string()), is_directory});
  }
  return entries;
}

asio::awaitable<base::Result<std::vector<std::string>>> read_directory_async(framework::Runtime& runtime,
                                                                            std::string dir_path) {
  auto listing = co_await on_blocking_pool(runtime, [&] {
    Listing out;
    DirHandle dir(::opendir(dir_path.c_str()));
    if (!dir) {
      out.error = errno;
      return out;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        out.error = errno;
        return out;
      }
      if (is_dot_entry(entry->d_name)) continue;
      const std::string_view name(entry->d_name);
      if (is_valid_utf8(name)) out.names.emplace_back(name);
    }
  });
  if (!listing || listing->error != 0) {
    const std::optional<int> e = listing ? std::optional<int>(listing->error) : std::nullopt;
    co_return base::fail(fmt::format("Failed to read directory {}: {}", dir_path, error_of(e)));
  }
  co_return std::move(listing->names);
}

}  // namespace workspace
