// The agents' file reads and writes, served on the local file system at the paths they name.
//
// An agent reaches only its session's workspace: a path is taken in its canonical form (symbolic
// links and ".." resolved, a part that does not exist yet taken as written) and refused unless it
// is the session's working folder or lies inside it; a relative path, and any path of a session
// the service did not open, is refused too.
//
// A read can ask for a window of lines (from `line`, at most `limit` lines); a write first backs
// the old file up into the per-project backup store, announces the backup to the web UI
// ("file-backup-created"), and only then replaces the file. Three rules keep a write from losing
// data: a backup that fails stops the write (the file stays as it was); the new content is written
// to a temporary file beside the target and renamed over it, so a reader never sees half a file;
// and writes to one file run one after the other, in the order they arrived, whatever path names
// it. The checked path is then opened without following links (open_confined), so a link put in
// its way after the check cannot lead the read or the write out of the workspace.
//
// Thread safety: a FileAccess belongs to one executor (the service thread); every call must be
// made there. File-system work runs on the blocking pool it is given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "acp/records_client.h"
#include "base/error.h"

namespace base {
class BlockingPool;
}

namespace quarn::service {

class ServiceHost;
class RoutingMaps;

inline constexpr std::string_view kServiceTarget = "tarvel_lib::service";

// The path in double quotes, with backslash, double quote and control characters escaped.
std::string quoted_path(std::string_view path);

// The part of `text` that a read with `line` and `limit` returns: whole lines joined by line
// feeds (a carriage return before a line feed is dropped), ending with a line feed when more of
// the file follows or the file ends with one. A `line` past the end of a non-empty text is
// -32602 "Invalid params"; a `limit` of 0 asks for nothing and gets empty content.
struct LineWindowStats {
  std::uint64_t first = 0;  // 1-based number of the first line returned
  std::uint64_t end = 0;    // number of the last line returned
  std::uint64_t total = 0;  // lines in the text
};
base::Result<std::string> read_line_window(std::string_view text, std::optional<std::uint32_t> line,
                                           std::optional<std::uint32_t> limit, LineWindowStats* stats = nullptr);

// The canonical form of `path` when it lies inside the canonical `workspace` folder, else the
// refusal (-32603, its data naming the path and the workspace). Blocking.
base::Result<std::string> confine_to_workspace(std::string_view path, std::string_view workspace);

// Opens the canonical `path` (as confine_to_workspace gives it) with `flags` without following a
// link: its folder is opened one component at a time from the root with O_NOFOLLOW, and the file
// in it with O_NOFOLLOW, so a link swapped in after the path was checked fails the open (ELOOP or
// ENOTDIR) rather than leading out of the workspace. The descriptor, or the errno. Blocking.
std::expected<int, int> open_confined(const std::string& path, int flags, mode_t mode = 0);

// Replaces the canonical `path` with `content` through a temporary file in the same folder and a
// rename, the folder reached as open_confined reaches it; an existing file keeps its permission
// bits, and a link that took the file's place is replaced, not followed. Missing folders are not
// created. Blocking.
base::Status write_file_atomically(const std::string& path, std::string_view content);

class FileAccess {
 public:
  FileAccess(boost::asio::any_io_executor executor, base::BlockingPool& pool, ServiceHost& host,
             std::shared_ptr<RoutingMaps> routing);

  boost::asio::awaitable<base::Result<acp::ReadTextFileResponse>> read_text_file(acp::ReadTextFileRequest request);
  boost::asio::awaitable<base::Result<acp::WriteTextFileResponse>> write_text_file(acp::WriteTextFileRequest request);

 private:
  // The working folder of the session, empty for a session the service did not open.
  std::string workspace_of(std::string_view session_id) const;
  // One queue per canonical path of the writes waiting for it; the entry exists while a write
  // holds the path.
  struct PathQueue;
  static const std::string kCheckTurn;
  // Takes the path when it is free (nullptr), else queues for it: the timer ends when it is handed over.
  std::shared_ptr<boost::asio::steady_timer> queue_for_path(const std::string& path);
  boost::asio::awaitable<void> lock_path(const std::string& path);
  void unlock_path(const std::string& path);

  boost::asio::any_io_executor executor_;
  base::BlockingPool& pool_;
  ServiceHost& host_;
  std::shared_ptr<RoutingMaps> routing_;
  std::map<std::string, std::shared_ptr<PathQueue>, std::less<>> busy_paths_;
};

}  // namespace quarn::service
