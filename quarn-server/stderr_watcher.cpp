/*
 * Reads a child's standard error in chunks, cuts the bytes into lines and runs them one after
 * another through a LineWatcher. The reading coroutine owns the descriptor and the bytes of an
 * unfinished line; the watcher owns the debug file and remembers between lines whether a sign-in
 * address is due. Lines are awaited in order, because that memory depends on their order.
 */
#include "quarn-server/stderr_watcher.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kModuleNotFound = "ERR_MODULE_NOT_FOUND";
constexpr std::string_view kSignInPhrase = "Please visit the following URL to authorize";

// Keeps a reference to the StderrWatch, which must outlive it; log_agent_stderr holds both in one
// coroutine frame.
class LineWatcher {
 public:
  // A failure to open the file leaves file_ empty: the lines then go to the log alone and watching
  // goes on.
  explicit LineWatcher(StderrWatch& w) : w_(w), log_(target_logger("quarn_server")) {
    if (!w_.debug) return;
    const auto path = w_.data_dir / "logs" / (std::to_string(w_.start_time) + ".agent-" + w_.agent_id + ".stderr.log");
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Created owner-only first: what an agent prints may hold credentials.
    auto made = create_private_file(path, true);
    if (made) file_.emplace(path, std::ios::binary | std::ios::trunc);
    if (made && *file_) {
      SPDLOG_LOGGER_INFO(log_, "Logging agent stderr to {}", path.string());
    } else {
      SPDLOG_LOGGER_ERROR(log_, "Failed to create agent stderr log file: {}",
                          made ? std::string(std::strerror(errno)) : made.error().message);
      file_.reset();
    }
  }

  // One line as read, its line feed included.
  asio::awaitable<void> line(std::string_view raw) {
    const std::string text = base::lossy_utf8(raw);
    const std::string_view trimmed = base::trim_white_space(text);
    if (trimmed.empty()) co_return;
    // Drops white space at the end but keeps the indentation, which matters in stack traces: "  at
    // foo\r\n" has 2 leading and 6 trimmed characters, so 8 are shown. This needs trimmed to point
    // into text.
    const std::string_view shown(text.data(), static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
    SPDLOG_LOGGER_INFO(log_, "stderr(instance-id={}, pid={}): {}", w_.instance_id, w_.pid, shown);
    if (file_) {
      file_->write(raw.data(), static_cast<std::streamsize>(raw.size()));
      file_->flush();
      if (!*file_) {
        SPDLOG_LOGGER_ERROR(log_, "Failed to write to agent stderr log: {}", std::strerror(errno));
        // A stream in a failed state refuses further writes; clearing it lets the next line try
        // again.
        file_->clear();
      }
    }
    if (text.find(kModuleNotFound) != std::string::npos) {
      SPDLOG_LOGGER_ERROR(log_, "Detected ERR_MODULE_NOT_FOUND for agent {} - installation is corrupted", w_.instance_id);
      (void)co_await w_.missing_module.send(true);
    }
    // The phrase only arms the flag, so the address must come on a later line. Other lines in
    // between leave it armed.
    if (text.find(kSignInPhrase) != std::string::npos) {
      awaiting_url_ = true;
    } else if (awaiting_url_ && trimmed.starts_with("https://")) {
      SPDLOG_LOGGER_INFO(log_, "Detected OAuth URL for agent {}", w_.instance_id);
      std::string url(trimmed);
      (void)co_await w_.sign_in_urls.send(std::move(url));
      awaiting_url_ = false;
    }
  }

 private:
  StderrWatch& w_;
  std::shared_ptr<spdlog::logger> log_;
  std::optional<std::ofstream> file_;
  bool awaiting_url_ = false;
};

}  // namespace

asio::awaitable<void> log_agent_stderr(StderrWatch watch) {
  LineWatcher lines(watch);
  asio::posix::stream_descriptor in(co_await asio::this_coro::executor, watch.stderr_fd);
  std::string pending;
  char buffer[8192];
  for (;;) {
    boost::system::error_code ec;
    // The end of the stream arrives in ec instead of as an exception, so the code after the loop
    // still runs.
    const std::size_t n =
        co_await in.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      pending.append(buffer, n);
      std::size_t start = 0;
      // With "ab\ncd" pending, "ab\n" is handled, start becomes 3 and "cd" waits for the next
      // read. The views point into pending, so it is erased only after the loop.
      for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        co_await lines.line(std::string_view(pending).substr(start, nl + 1 - start));
      }
      pending.erase(0, start);
    }
    if (ec) break;
  }
  // The last line may have ended without a line feed.
  if (!pending.empty()) co_await lines.line(pending);
  SPDLOG_LOGGER_INFO(target_logger("quarn_server"), "Stderr stream closed for agent instance {} (pid={})",
                     watch.instance_id, watch.pid);
}

}  // namespace quarn_server
