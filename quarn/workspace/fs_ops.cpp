#include "quarn/workspace/fs_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <system_error>

#include "base/text.h"

namespace workspace {
namespace {

namespace fs = std::filesystem;

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the close's own failure (a delayed write error shows up here).
  int close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Follows symbolic links by hand, so that a link that points nowhere yet still names the file it
// would create.
std::string resolve_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::error_code ec;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = target.is_absolute() ? target.string() : (fs::path(path).parent_path() / target).string();
  }
  return path;
}

// The stat of an open descriptor; none when there is no descriptor or fstat fails.
std::optional<struct stat> stat_of(int fd) {
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return st;
}

int write_in_place(const std::string& path, std::string_view bytes, std::optional<struct stat>* written) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) return errno;
  if (const int e = write_all(fd.get(), bytes); e != 0) return e;
  if (written != nullptr) *written = stat_of(fd.get());
  return fd.close();
}

}  // namespace

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

int create_dir_all(const std::string& path) {
  if (path.empty()) return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int e = errno;
  if (e == ENOENT) {
    const fs::path parent = fs::path(path).parent_path();
    if (!parent.empty() && parent != fs::path(path)) {
      if (const int pe = create_dir_all(parent.string()); pe != 0) return pe;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      e = errno;
    }
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return e;
}

int replace_file(const std::string& path, std::string_view bytes, std::optional<struct stat>* written) {
  if (written != nullptr) written->reset();
  const std::string target = resolve_links(path);
  struct stat old{};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if (exists && S_ISDIR(old.st_mode)) return EISDIR;
  // A replacement is a new file: the file's other names (hard links) would keep the old one. Such
  // a file, like one that is no regular file, is written where it is.
  if (exists && (!S_ISREG(old.st_mode) || old.st_nlink > 1)) return write_in_place(target, bytes, written);

  const fs::path t(target);
  if (t.filename().empty()) return EISDIR;
  const fs::path dir = t.parent_path();
  std::random_device random;
  std::string temp;
  int raw = -1;
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = (dir / fmt::format(".{}.{:08x}.tmp", t.filename().string(), random())).string();
    // 0666 lets the umask decide a new file's mode, as a plain create would.
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0 && errno != EEXIST) return errno;
  }
  if (raw < 0) return EEXIST;
  Fd fd(raw);
  const auto abandon = [&](int e) {
    ::unlink(temp.c_str());
    return e;
  };
  if (exists) {
    // The new file takes the old one's owner and group; where that is not allowed, the old file is
    // written in place instead, so that it keeps them.
    struct stat made{};
    if (::fstat(fd.get(), &made) != 0) return abandon(errno);
    if ((made.st_uid != old.st_uid || made.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0) {
      ::unlink(temp.c_str());
      return write_in_place(target, bytes, written);
    }
    if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return abandon(errno);
  }
  if (const int e = write_all(fd.get(), bytes); e != 0) return abandon(e);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // A second descriptor of the same open file outlives the close, so that the stat is taken after
  // the rename; the close itself still comes first, as a delayed write error it reports must stop
  // the rename.
  Fd kept(written != nullptr ? ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0) : -1);
  if (const int e = fd.close(); e != 0) return abandon(e);
  if (::rename(temp.c_str(), target.c_str()) != 0) return abandon(errno);
  if (written != nullptr) *written = stat_of(kept.get());
  return 0;
}

int read_whole_file(const std::string& path, std::string& out, bool* open_failed) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (open_failed != nullptr) *open_failed = fd.get() < 0;
  if (fd.get() < 0) return errno;
  out.clear();
  struct stat st{};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto seq = base::utf8::sequence_at(bytes, i);
    if (!seq.valid) return false;
    i += seq.length;
  }
  return true;
}

}  // namespace workspace
