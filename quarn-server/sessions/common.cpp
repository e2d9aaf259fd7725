/*
 * Gives the session readers their file access and text handling. Folder walks report paths through
 * a callback, file contents arrive line by line or as one string, and small helpers pull names,
 * extensions and text out of paths and parsed JSON. Work over many files can be spread across
 * threads that draw indexes from one shared counter. Failures to open or read a file come back as
 * values carrying the system's text, while a folder walk passes over what it cannot read.
 */
#include "quarn-server/sessions/common.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"

namespace quarn_server::sessions {

std::string take_chars(std::string_view text, std::size_t n) { return std::string(base::cut_chars(text, n)); }

// Recurses into arrays and stops at the first text found, so [{"type":"image"},[{"text":"a"}],"b"]
// gives "a". An empty text counts as found and ends the search too.
std::optional<std::string> extract_text_parts(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    for (const auto& element : value) {
      if (auto text = extract_text_parts(element)) return text;
    }
    return std::nullopt;
  }
  if (value.is_object()) {
    const auto it = value.find("text");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

// Unlike extract_text_parts this looks one level deep only: nested arrays and bare strings in the
// list add nothing.
std::vector<std::string> collect_text_fields(const nlohmann::json& values) {
  std::vector<std::string> out;
  if (!values.is_array()) return out;
  for (const auto& element : values) {
    if (!element.is_object()) continue;
    const auto it = element.find("text");
    if (it != element.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

std::optional<std::string> parent_folder_name(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  const std::string name = parent.filename().string();
  // The name is empty when the parent is the root, as for "/a.jsonl". Invalid bytes give nothing
  // here instead of replacement characters.
  if (name.empty() || name == "." || name == ".." || !valid_utf8(name)) return std::nullopt;
  return name;
}

std::string lossy_path_text(const std::filesystem::path& path) { return base::lossy_utf8(path.native()); }

std::string lossy_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name == "." || name == "..") return {};
  return base::lossy_utf8(name);
}

std::optional<std::string_view> name_extension(std::string_view name) {
  // Without this check the last dot, at index 1, would give ".." an empty extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

// The result is a view into name, so the caller's text must outlive it. The tests mirror those of
// name_extension, so both agree on where a name is split.
std::string_view name_stem(std::string_view name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool valid_utf8(std::string_view bytes) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // The mask picks the top bit of each of the eight bytes, which is clear in ASCII, so byte
      // order does not matter. The memcpy allows a load from an unaligned position.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    // The word that ended the fast loop may still begin with ASCII, and a tail shorter than eight
    // bytes never enters it. Such bytes are stepped over singly.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const auto seq = base::utf8::sequence_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

bool blank(std::string_view utf8) { return base::trim_white_space(utf8).empty(); }

std::optional<std::filesystem::path> user_home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit, hence the fallback size.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // A user without an entry gives a return value of 0 with found left null, so both are tested.
  // The strings of entry lie in buffer, and the returned path copies the folder name before buffer
  // goes.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The slash test also keeps out absolute names, which would replace the folder they are joined
  // to instead of extending it.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Opens each folder relative to its parent's descriptor, so every level of the recursion keeps one
// descriptor open until its entries are done.
void walk_folder(int parent_fd, const std::filesystem::path& folder, const char* open_name,
                 const std::function<void(const std::filesystem::path&, std::string_view)>& visit) {
  const int fd = ::openat(parent_fd, open_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  // From here the stream owns fd and closes it; only when fdopendir fails is fd still ours to
  // close.
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd));
  if (!dir) {
    ::close(fd);
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) return;  // the end, or an entry that cannot be read: the rest is skipped
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool is_folder = entry->d_type == DT_DIR;
    // Some file systems do not fill in the entry type, so it is asked for separately. A link is
    // not followed here either, and goes to visit like a file.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_folder = S_ISDIR(st.st_mode);
    }
    const std::filesystem::path path = folder / name;
    if (is_folder) {
      walk_folder(fd, path, entry->d_name, visit);
    } else {
      visit(path, name);
    }
  }
}

}  // namespace

void walk_files(const std::filesystem::path& root,
                const std::function<void(const std::filesystem::path&, std::string_view)>& visit) {
  // The root itself may be a symbolic link (a store moved elsewhere by its user); below it, none
  // is followed.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Opening "." relative to fd lets a linked root pass O_NOFOLLOW, which would refuse the link
  // itself. The walk holds its own descriptor, so this one is closed separately.
  walk_folder(fd, root, ".", visit);
  ::close(fd);
}

void for_each_index(std::size_t count, const std::function<void(std::size_t)>& work) {
  // Below a handful of files a thread costs more than it saves.
  constexpr std::size_t kPerThread = 8;
  constexpr std::size_t kMaxThreads = 8;
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  // With enough cores, 15 files give 1 and run on the caller's thread, 20 give 2, and 100 give 12,
  // capped at 8.
  const std::size_t threads = std::min({kMaxThreads, cores, count / kPerThread});
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  // Each thread claims the next free index, so slow files do not hold up a fixed share. Exceptions
  // are caught inside because one leaving a thread's function would end the process; the first is
  // kept.
  auto run = [&] {
    try {
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        work(i);
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      next.store(count, std::memory_order_relaxed);  // the others stop at their next file
    }
  };
  {
    // The caller works as one of the threads. Leaving this block joins the helpers, so failure can
    // then be read without the lock.
    std::vector<std::jthread> helpers;
    helpers.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

std::string os_error_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

base::Status read_lines(const std::filesystem::path& path, std::size_t buffer_size,
                        const std::function<bool(std::string_view line)>& on_line) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error_text(errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  // buffer_size must be above zero, since a read of 0 bytes returns 0 and would look like the end
  // of the file.
  std::vector<char> buffer(buffer_size);
  std::string pending;  // a line that began in an earlier buffer
  // The view handed to on_line holds only during the call: the next read overwrites buffer, and
  // pending is cleared.
  auto deliver = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return on_line(line);
  };
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_error_text(errno));
    }
    if (got == 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    for (;;) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // With a 4-byte buffer, "abcdef\ngh" leaves "abcd" here; the next read completes and
        // delivers "abcdef", then leaves "g".
        pending.append(chunk);
        break;
      }
      bool more;
      if (pending.empty()) {
        more = deliver(chunk.substr(0, lf));
      } else {
        pending.append(chunk.substr(0, lf));
        more = deliver(pending);
        pending.clear();
      }
      // Stopping early counts as success.
      if (!more) return {};
      chunk.remove_prefix(lf + 1);
    }
  }
  // The last line has no line feed, so a carriage return at its end is its own.
  if (!pending.empty()) (void)on_line(pending);
  return {};
}

base::Result<std::string> read_whole_file(const std::filesystem::path& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail(os_error_text(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A folder can be opened read-only, so it is this read that fails for one.
    if (got < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int error = errno;
      ::close(fd);
      return base::fail(os_error_text(error));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

}  // namespace quarn_server::sessions
