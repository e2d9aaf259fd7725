/*
 * Keeps a downloaded program in a per-user folder and runs it from an open descriptor, turning
 * failed system calls into error results. A caller gets the folder, creates the file there, fills
 * it through write_all, then reopens it for reading and hands that handle to run_installer. The
 * writing handle should be closed before the run, since Linux can refuse to execute a file still
 * open for writing (ETXTBSY). The Git functions only supply fixed texts and an empty source.
 */
#include "platform/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process_job.h"

extern char** environ;

namespace quarn_platform {
namespace {

std::string os_text(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

}  // namespace

std::optional<InstallerSource> platform_git_installer() { return std::nullopt; }

std::string git_installer_file_name() { return "Git-2.47.0-64-bit-quarn"; }

std::string git_missing_hint() {
  return "Git is not installed. Install your distribution's git package (for example `sudo apt install git` on "
         "Debian and Ubuntu, `sudo dnf install git` on Fedora), then restart Quarn.";
}

std::string git_installer_unavailable(bool git_installed) {
  if (!git_installed) return git_missing_hint();
  return "No Git installer is available on this system. Git is installed already; it is updated with your "
         "distribution's packages.";
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Emptying `other` keeps its destructor from closing the descriptor that now belongs here.
    fd_ = other.release();
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::filesystem::path> private_download_dir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the folder would be relative to the working folder.
  // For uid 1000 the default gives /tmp/quarn-1000.
  const std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  const std::filesystem::path dir = base / fmt::format("quarn-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::fail(fmt::format("Failed to create download folder {}: {}", dir.string(), os_text(errno)));
  }
  struct stat st {};
  // lstat examines a link itself, so a link to a folder fails the S_ISDIR test below.
  if (::lstat(dir.c_str(), &st) != 0) {
    return base::fail(fmt::format("Failed to read download folder {}: {}", dir.string(), os_text(errno)));
  }
  // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is
  // refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return base::fail(fmt::format("Download folder {} is not a private folder of this user", dir.string()));
  }
  return dir;
}

base::Result<FileHandle> create_exclusive_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return base::fail(os_text(errno));
  return FileHandle(fd);
}

base::Result<FileHandle> open_regular_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(os_text(errno));
  // Owning the descriptor before the checks lets each early return close it.
  FileHandle file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::fail(os_text(errno));
  if (!S_ISREG(st.st_mode)) return base::fail("not a regular file");
  return file;
}

base::Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(os_text(errno));
    }
    if (n == 0) return base::fail("write accepted no bytes");
    // A write may be short: if 4 of 10 bytes are taken, the next round sends the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<ExitStatus> run_installer(const FileHandle& file, const std::filesystem::path& shown_path) {
  int report[2];
  // Close-on-exec makes this pipe report the exec: success closes the child's write end and the
  // parent reads 0 bytes, while failure sends errno.
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(os_text(errno));
  const std::string argv0 = shown_path.string();
  char* argv[] = {const_cast<char*>(argv0.c_str()), nullptr};
  const pid_t pid = fork_owned([] { return ::fork(); });
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::fail(os_text(e));
  }
  if (pid == 0) {
    ::close(report[0]);
    ::setpgid(0, 0);
    // The program starts with the signal dispositions a program expects, not ours.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // A script is read by its interpreter through /dev/fd/<n>, so the descriptor must survive exec.
    ::fcntl(file.get(), F_SETFD, 0);
    ::fexecve(file.get(), argv, environ);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_errno = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  release_owned(pid);
  // Only a complete errno means the exec failed, so an installer that itself exits with 127 is
  // still returned as an exit status.
  if (got == static_cast<ssize_t>(sizeof child_errno)) return base::fail(os_text(child_errno));
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace quarn_platform
