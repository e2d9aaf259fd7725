// The file-system steps the workspace commands share, as thin POSIX calls that report errno, so
// that every command can put the system's own description of a failure into its message.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace workspace {

// The system's description of errno `error` with its number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

// Creates `path` and every missing parent; a folder already there is success. 0 or errno.
int create_dir_all(const std::string& path);

// Replaces the content of the file at `path` with `bytes` without ever leaving it truncated: the
// bytes go to a temporary file beside it, which is flushed and then renamed over the old one. An
// existing file keeps its mode, owner and group; a symbolic link keeps pointing at its target,
// which is the file replaced. A path that is not a regular file (a device, a pipe), a file with
// more than one name (hard links, which a replacement would part from it) and a file whose owner
// or group the new one cannot take are written in place. 0 or errno.
// `written`, when given, receives the stat of the file written, from the writer's own descriptor
// once the file is in place (after the rename, which moves the inode's ctime on), so that it
// describes these bytes and no later writer's; it stays empty when that stat fails, as the write
// has happened all the same.
int replace_file(const std::string& path, std::string_view bytes, std::optional<struct stat>* written = nullptr);

// The whole content of the file at `path`. 0 or errno; `open_failed`, when given, tells whether the
// failure came from opening the file rather than reading it.
int read_whole_file(const std::string& path, std::string& out, bool* open_failed = nullptr);

bool is_valid_utf8(std::string_view bytes);

}  // namespace workspace
