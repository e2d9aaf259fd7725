#include "quarn/service/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <system_error>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "acp/rpc_error.h"
#include "base/blocking_pool.h"
#include "base/text.h"
#include "quarn/backup/backup_store.h"
#include "quarn/framework/log.h"
#include "quarn/service/routing.h"
#include "quarn/service/service_host.h"

namespace quarn::service {

namespace fs = std::filesystem;
namespace log = framework::log;

namespace {

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::error_code(err, std::generic_category()).message(), err);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string optional_text(std::optional<std::uint32_t> v) { return v ? fmt::format("Some({})", *v) : "None"; }

// What a read found on the pool thread.
struct ReadOutcome {
  enum class Kind { refused, missing, failed, ok } kind = Kind::ok;
  std::string text;  // the content, or the error text
  base::Error refusal;
};

ReadOutcome read_whole_file(const std::string& requested, const std::string& workspace) {
  auto confined = confine_to_workspace(requested, workspace);
  if (!confined) return {ReadOutcome::Kind::refused, {}, std::move(confined.error())};
  const std::string& path = *confined;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {ReadOutcome::Kind::missing, {}, {}};
  auto opened = open_confined(path, O_RDONLY);
  if (!opened) return {ReadOutcome::Kind::failed, os_error_text(opened.error()), {}};
  const int fd = *opened;
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {ReadOutcome::Kind::failed, os_error_text(err), {}};
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (base::lossy_utf8(out) != out) return {ReadOutcome::Kind::failed, "stream did not contain valid UTF-8", {}};
  return {ReadOutcome::Kind::ok, std::move(out), {}};
}

// A descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder `dir` (an absolute canonical path) opened one component at a time from the root,
// following no link: a component that has become a link since the path was resolved fails the
// open (ELOOP or ENOTDIR) instead of leading elsewhere. The descriptor (O_PATH) serves only as
// the folder of *at() calls; the failure is the errno.
std::expected<int, int> open_folder_nofollow(const fs::path& dir) {
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  for (const auto& part : dir.relative_path()) {
    if (part.empty()) continue;
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    ::close(fd);
    if (next < 0) return std::unexpected(err);
    // O_PATH with O_NOFOLLOW may hand out the link itself rather than refuse it.
    struct stat info {};
    if (::fstat(next, &info) != 0 || !S_ISDIR(info.st_mode)) {
      ::close(next);
      return std::unexpected(S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR);
    }
    fd = next;
  }
  return fd;
}

}  // namespace

std::expected<int, int> open_confined(const std::string& path_text, int flags, mode_t mode) {
  const fs::path path(path_text);
  auto folder = open_folder_nofollow(path.parent_path());
  if (!folder) return std::unexpected(folder.error());
  Fd dir(*folder);
  const int fd = ::openat(dir.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return fd;
}

namespace {

// Unlocks the path when the write ends, however it ends.
class PathGuard {
 public:
  PathGuard(std::function<void()> release) : release_(std::move(release)) {}
  ~PathGuard() { release_(); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::function<void()> release_;
};

}  // namespace

std::string quoted_path(std::string_view path) {
  std::string out = "\"";
  for (const unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

base::Result<std::string> read_line_window(std::string_view text, std::optional<std::uint32_t> line,
                                           std::optional<std::uint32_t> limit, LineWindowStats* stats) {
  const bool trailing_newline = !text.empty() && text.back() == '\n';
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    auto piece = text.substr(pos, nl - pos);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    lines.push_back(piece);
    pos = nl + 1;
  }
  const std::uint64_t total = lines.size();
  const std::uint64_t start = (line && *line > 1) ? *line - 1 : 0;
  if (line && total >= 1 && start >= total) {
    return base::fail(acp::invalid_params(fmt::format(
        "Attempting to read beyond the end of the file, line {}:0 (file has {} lines)", start + 1, total)));
  }
  const std::uint64_t end = limit ? std::min<std::uint64_t>(start + *limit, total) : total;
  if (stats) *stats = {start + 1, end, total};
  // A limit of 0 asks for no lines at all.
  if (total == 0 || (limit && *limit == 0)) return std::string();
  std::string out;
  for (std::uint64_t i = start; i < end; ++i) {
    if (i > start) out.push_back('\n');
    out.append(lines[i]);
  }
  if (end < total || trailing_newline) out.push_back('\n');
  return out;
}

base::Result<std::string> confine_to_workspace(std::string_view path_text, std::string_view workspace_text) {
  const auto refuse = [&](std::string_view why) {
    return base::fail(acp::internal_error(fmt::format("Access denied: {} {}", quoted_path(path_text), why)));
  };
  if (workspace_text.empty()) return refuse("lies in no workspace: its session was not opened here");
  const fs::path path{std::string(path_text)};
  if (!path.is_absolute()) return refuse("is not an absolute path");
  std::error_code ec;
  const auto workspace = fs::canonical(fs::path(std::string(workspace_text)), ec);
  if (ec) return refuse(fmt::format("cannot be checked: the workspace {} cannot be resolved ({})",
                                    quoted_path(workspace_text), ec.message()));
  const auto target = fs::weakly_canonical(path, ec);
  if (ec) return refuse(fmt::format("cannot be resolved ({})", ec.message()));
  // Component by component: "/w2" does not lie inside "/w".
  auto t = target.begin();
  for (auto w = workspace.begin(); w != workspace.end(); ++w, ++t) {
    if (t == target.end() || *t != *w) {
      return refuse(fmt::format("is outside the session's workspace {}", quoted_path(workspace.string())));
    }
  }
  return target.string();
}

base::Status write_file_atomically(const std::string& path_text, std::string_view content) {
  const fs::path target(path_text);
  auto folder = open_folder_nofollow(target.parent_path());
  if (!folder) return base::fail(os_error_text(folder.error()));
  Fd dir(*folder);
  const std::string name = target.filename().string();
  // The permission bits of the file being replaced; not those of a link that took its place.
  struct stat old_info {};
  const bool existed = ::fstatat(dir.get(), name.c_str(), &old_info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_info.st_mode);

  std::random_device random;
  const auto temp = fmt::format(".{}.quarn-write-{:08x}{:08x}", name, random(), random());
  const int fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(os_error_text(errno));
  const auto fail_with = [&](int err) {
    ::close(fd);
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return base::fail(os_error_text(err));
  };
  if (existed && ::fchmod(fd, old_info.st_mode & 07777) != 0) return fail_with(errno);
  for (std::size_t done = 0; done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(fd) != 0) return fail_with(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return base::fail(os_error_text(err));
  }
  // A rename replaces a link at the name rather than writing where it points.
  if (::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return base::fail(os_error_text(err));
  }
  return {};
}

// The key of the turn that the path checks of writes take one at a time: no canonical path is
// empty.
const std::string FileAccess::kCheckTurn;

struct FileAccess::PathQueue {
  std::deque<std::shared_ptr<boost::asio::steady_timer>> waiters;
};

FileAccess::FileAccess(boost::asio::any_io_executor executor, base::BlockingPool& pool, ServiceHost& host,
                       std::shared_ptr<RoutingMaps> routing)
    : executor_(std::move(executor)), pool_(pool), host_(host), routing_(std::move(routing)) {}

std::string FileAccess::workspace_of(std::string_view session_id) const {
  auto route = routing_->session(session_id);
  return route ? route->cwd : std::string();
}

std::shared_ptr<boost::asio::steady_timer> FileAccess::queue_for_path(const std::string& path) {
  auto it = busy_paths_.find(path);
  if (it == busy_paths_.end()) {
    busy_paths_.emplace(path, std::make_shared<PathQueue>());
    return nullptr;
  }
  // The holder's unlock cancels this timer, handing the path over.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor_, boost::asio::steady_timer::time_point::max());
  it->second->waiters.push_back(timer);
  return timer;
}

boost::asio::awaitable<void> FileAccess::lock_path(const std::string& path) {
  auto turn = queue_for_path(path);
  if (turn) co_await turn->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

void FileAccess::unlock_path(const std::string& path) {
  auto it = busy_paths_.find(path);
  if (it == busy_paths_.end()) return;
  if (it->second->waiters.empty()) {
    busy_paths_.erase(it);
    return;
  }
  auto next = std::move(it->second->waiters.front());
  it->second->waiters.pop_front();
  next->cancel();
}

boost::asio::awaitable<base::Result<acp::ReadTextFileResponse>> FileAccess::read_text_file(
    acp::ReadTextFileRequest request) {
  const auto quoted = quoted_path(request.path);
  log::debug(kServiceTarget, "[read_text_file] 📖 Reading file: {}", quoted);
  struct ReadArgs {
    std::string path, workspace;
  };
  auto args = std::make_shared<ReadArgs>(ReadArgs{request.path, workspace_of(request.session_id)});
  // The pool task is made in a statement of its own: g++ 12 destroys a temporary argument of a
  // coroutine call inside co_await twice, and the closure's shared pointer with it.
  auto read_task = pool_.run([args] { return read_whole_file(args->path, args->workspace); });
  auto outcome = co_await std::move(read_task);
  if (outcome.kind == ReadOutcome::Kind::refused) {
    log::error(kServiceTarget, "[read_text_file] ❌ Refused: {}", outcome.refusal.data);
    co_return base::fail(std::move(outcome.refusal));
  }
  if (outcome.kind == ReadOutcome::Kind::missing) {
    log::error(kServiceTarget, "[read_text_file] ❌ File does not exist: {}", quoted);
    co_return base::fail(acp::internal_error(fmt::format("File does not exist: {}", quoted)));
  }
  if (outcome.kind == ReadOutcome::Kind::failed) {
    log::error(kServiceTarget, "[read_text_file] ❌ Failed to read file {}: {}", quoted, outcome.text);
    co_return base::fail(acp::internal_error(fmt::format("Failed to read file: {}", outcome.text)));
  }
  log::debug(kServiceTarget, "[read_text_file] ✅ Successfully read file: {} ({} bytes)", quoted, outcome.text.size());
  acp::ReadTextFileResponse response;
  if (!request.line && !request.limit) {
    log::debug(kServiceTarget, "Reading entire file: {}", quoted);
    response.content = std::move(outcome.text);
    co_return response;
  }
  LineWindowStats stats;
  auto window = read_line_window(outcome.text, request.line, request.limit, &stats);
  if (!window) co_return base::fail(std::move(window.error()));
  if (stats.total == 0) {
    log::debug(kServiceTarget, "Reading empty file: {}", quoted);
  } else {
    log::debug(kServiceTarget, "Read file {}: lines {}-{} of {} total (requested line={}, limit={})", quoted, stats.first,
               stats.end, stats.total, optional_text(request.line), optional_text(request.limit));
  }
  response.content = std::move(*window);
  co_return response;
}

boost::asio::awaitable<base::Result<acp::WriteTextFileResponse>> FileAccess::write_text_file(
    acp::WriteTextFileRequest request) {
  const std::string file_path = base::lossy_utf8(request.path);
  const std::string session_id = request.session_id;
  // The backups of a session's writes live in the session's project, as the change tracking keeps
  // its own.
  const std::string workspace = workspace_of(session_id);
  // Writes to one file run one after the other, in the order they arrived, however each names it
  // ("a.txt", "./a.txt", a link to it): the lock is keyed by the canonical path. The checks that
  // find it pass one at a time, so each write joins its file's queue in its place.
  co_await lock_path(kCheckTurn);
  std::optional<PathGuard> check_turn;
  check_turn.emplace([this] { unlock_path(kCheckTurn); });
  struct CheckArgs {
    std::string path, workspace;
  };
  auto check_args = std::make_shared<CheckArgs>(CheckArgs{request.path, workspace});
  auto checking = pool_.run([check_args] { return confine_to_workspace(check_args->path, check_args->workspace); });
  auto confined = co_await std::move(checking);
  if (!confined) {
    log::error(kServiceTarget, "[QUARN] ❌ [write_text_file] Refused: {}", confined.error().data);
    co_return base::fail(std::move(confined.error()));
  }
  auto file_turn = queue_for_path(*confined);
  check_turn.reset();
  if (file_turn) co_await file_turn->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  PathGuard guard([this, path = *confined] { unlock_path(path); });
  const auto tool_call_id = fmt::format("write_{}", now_ms());

  log::info(kServiceTarget, "[QUARN] 📦 [write_text_file] Backing up file before write: {}", file_path);
  // The copy is taken of the file the lock is held for, at the path that was checked (links and
  // ".." resolved): however the agent names a file, its backups share one place in the store.
  // Made in a statement of its own: g++ 12 may leak or double-free the string copies passed by
  // value to a coroutine inside co_await.
  auto backing_up = backup::backup_file_for_edit(pool_, *confined, workspace, session_id, tool_call_id);
  auto backup = co_await std::move(backing_up);
  if (!backup) {
    // Without a copy of the old content the write would be irreversible: it does not happen.
    log::error(kServiceTarget, "[QUARN] 📦 [write_text_file] ❌ Backup failed: {}", backup.error().message);
    co_return base::fail(acp::internal_error(fmt::format("Backup failed: {}", backup.error().message)));
  }
  log::info(kServiceTarget, "[QUARN] 📦 [write_text_file] ✅ Backup completed: success={}, is_new_file={}, backup_path={}",
            backup->success, backup->is_new_file,
            backup->backup_path ? fmt::format("Some({})", quoted_path(*backup->backup_path)) : std::string("None"));
  backup::FileBackupCreatedEvent event{.session_id = session_id,
                                       .file_path = file_path,
                                       .tool_call_id = tool_call_id,
                                       .backup_type = backup->is_new_file ? "NEW" : "EDIT",
                                       .backup_file_path = backup->backup_path,
                                       .success = backup->success,
                                       .source = std::nullopt};
  if (auto s = host_.emit(backup::kFileBackupCreatedEvent, backup::to_json(event)); !s) {
    log::error(kServiceTarget, "[QUARN] 📦 [write_text_file] ❌ Failed to emit backup event: {}", s.error().message);
  }

  struct WriteArgs {
    std::string path, content;
  };
  // Written at the path that was checked, the links on the way already resolved.
  auto args = std::make_shared<WriteArgs>(WriteArgs{std::move(*confined), std::move(request.content)});
  auto write_task = pool_.run([args] { return write_file_atomically(args->path, args->content); });
  auto written = co_await std::move(write_task);
  if (!written) {
    log::error(kServiceTarget, "[QUARN] ❌ Failed to write file: {}, error: {}", file_path, written.error().message);
    co_return base::fail(base::Error(acp::kInternalError, "Internal error"));
  }
  log::info(kServiceTarget, "[QUARN] ✅ File written successfully: {}", file_path);
  co_return acp::WriteTextFileResponse{};
}

}  // namespace quarn::service
