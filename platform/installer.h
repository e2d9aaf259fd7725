// Downloaded installers: where one is kept, how it is written and how it is run.
//
// A downloaded program must not be one that somebody else put in its place. The file lives in a
// folder of the user's own (<temp>/quarn-<uid>, mode 0700, refused when it is a link, belongs to
// somebody else or is open to others), is created exclusively (an existing file or link at the
// name fails the creation instead of being written through), and is run from the very descriptor
// it was checked through: the caller opens it once, verifies the bytes read from that descriptor,
// and hands the same descriptor to run_installer, which executes it with fexecve. Renaming or
// replacing the path in between changes nothing about what runs.
//
// The installer is started as a program of its own (its own process group, no arguments, our
// environment and working folder) and awaited without a time limit.
//
// Blocking: every function may block; call them from the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/process_job.h"

namespace quarn_platform {

// Where this platform's Git installer comes from, when it has one.
struct InstallerSource {
  std::string url;
  std::string sha256;  // pinned digest, lower-case hexadecimal
};
// Linux has no Git installer to fetch: Git comes from the distribution's packages.
std::optional<InstallerSource> platform_git_installer();
// The installer's file name in the private download folder.
std::string git_installer_file_name();
// What the user can do when Git is missing and there is no installer to offer.
std::string git_missing_hint();
// What a request to run the installer is told where there is none to run: with Git missing, the
// hint above; with Git installed, that no installer is available here.
std::string git_installer_unavailable(bool git_installed);

// The user's private download folder, created when missing.
base::Result<std::filesystem::path> private_download_dir();

// An owned file descriptor, closed when it goes.
class FileHandle {
 public:
  FileHandle() = default;
  explicit FileHandle(int fd) : fd_(fd) {}
  FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle();
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Creates `path` for writing, owner-only, failing when anything exists there (links included).
// The failure text is "<system text> (os error <n>)".
base::Result<FileHandle> create_exclusive_file(const std::filesystem::path& path);

// Opens an existing regular file for reading without following a link at its last component.
base::Result<FileHandle> open_regular_file(const std::filesystem::path& path);

// Writes all of `bytes`; the failure is the system's text.
base::Status write_all(int fd, std::string_view bytes);

// Starts the program held by `file` (opened by open_regular_file) and waits for it to end.
// `shown_path` is its name for the program itself (argv[0]). Fails with the system's text when
// it cannot be started.
base::Result<ExitStatus> run_installer(const FileHandle& file, const std::filesystem::path& shown_path);

}  // namespace quarn_platform
