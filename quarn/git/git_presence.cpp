/*
 * Looks for git with file checks and one probe run, and shares a running search among concurrent
 * callers. In check, a caller either starts the search, posting find_git_executable to the pool
 * and racing its answer against a timer, or polls until the running one has finished. finish
 * publishes each result under the mutex that guards the counters, the running flag and the last
 * answer.
 */
#include "quarn/git/git_presence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/oneshot.h"
#include "base/race.h"
#include "base/text.h"
#include "platform/captured_run.h"
#include "quarn/framework/log.h"

namespace quarn::git {
namespace {

namespace asio = boost::asio;
namespace log = framework::log;

constexpr std::string_view kTarget = "tarvel_lib::service";

// stat follows links, so a link to a git binary counts. The regular-file test is needed because
// X_OK also succeeds on a folder that may be entered.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// The absolute folders of PATH, in order; empty and relative entries are left out untouched.
std::vector<std::filesystem::path> path_folders(const std::optional<std::string>& path_value) {
  std::vector<std::filesystem::path> out;
  std::string value;
  // A given value replaces the process's PATH even when it is empty, and then no folder is
  // searched.
  if (path_value) {
    value = *path_value;
  } else if (const char* p = std::getenv("PATH")) {
    value = p;
  } else {
    return out;
  }
  std::size_t start = 0;
  for (;;) {
    // "/usr/bin::bin:/opt/x" splits into "/usr/bin", "", "bin" and "/opt/x", of which the first
    // and last are kept. The final piece has no colon after it, so the loop ends only once that
    // piece was handled.
    const std::size_t end = value.find(':', start);
    const std::string piece = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!piece.empty() && piece.front() == '/') out.emplace_back(piece);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

bool find_git_executable(const GitSearchOptions& options) {
  for (const auto& location : options.standard_locations) {
    if (is_executable_file(location)) {
      log::info(kTarget, "[QUARN] ✅ Git found in common location: {}", base::lossy_utf8(location.string()));
      return true;
    }
  }
  const auto folders = path_folders(options.path_value);
  // The probe runs the git that PATH resolves to, by its absolute path.
  for (const auto& folder : folders) {
    const auto candidate = folder / "git";
    if (!is_executable_file(candidate)) continue;
    quarn_platform::ProcessSpec spec;
    spec.program = candidate.string();
    spec.args = {"--version"};
    spec.env = quarn_platform::current_environment();
    auto run = quarn_platform::run_captured(spec, options.probe_limit, 64 * 1024);
    if (run && !run->timed_out && run->status.code == 0) {
      log::info(kTarget, "[QUARN] ✅ Git found via command execution");
      return true;
    }
    // Only the first executable candidate is probed, as that is the one PATH resolves to.
    break;
  }
  // Here an executable file is enough, so a git whose probe failed or ran out of time is still
  // found.
  for (const auto& folder : folders) {
    const auto candidate = folder / "git";
    if (is_executable_file(candidate)) {
      log::info(kTarget, "[QUARN] ✅ Git found in PATH: {}", quoted_path(candidate));
      return true;
    }
  }
  return false;
}

std::uint64_t GitPresenceCheck::searches_started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

// Runs on the pool thread. All three fields change under one lock, so a waiter that sees a new
// count also reads the answer belonging to it.
void GitPresenceCheck::finish(bool found) {
  std::lock_guard lock(mutex_);
  last_ = found ? GitPresence::installed : GitPresence::missing;
  ++finished_;
  running_ = false;
}

asio::awaitable<GitPresence> GitPresenceCheck::check(asio::thread_pool& pool) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::uint64_t> waiting_for;
  {
    std::lock_guard lock(mutex_);
    if (running_) {
      // Waiters compare the count, not running_, because another search may have started between
      // two looks. With 4 noted here, any other value means that the awaited search has ended.
      waiting_for = finished_;
    } else {
      running_ = true;
      ++started_;
    }
  }
  if (waiting_for) {
    // One search at a time: wait for the running one's answer, as long as a search may take.
    log::debug(kTarget, "[QUARN] ⏸️ Git check already in progress, skipping duplicate call");
    // With the defaults 3000 + 100 = 3100 ms, one polling interval more than a search's own limit.
    const auto deadline = std::chrono::steady_clock::now() + options_.search_limit + options_.duplicate_wait;
    asio::steady_timer timer(ex);
    while (std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(options_.duplicate_wait);
      boost::system::error_code ec;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Taken after the wait and released at the end of each turn, so the mutex is never held
      // across a co_await.
      std::lock_guard lock(mutex_);
      if (finished_ != *waiting_for) co_return last_;
    }
    log::warn(kTarget, "[QUARN] ⚠️ Git check timed out after {} seconds, assuming not installed",
              std::chrono::duration_cast<std::chrono::seconds>(options_.search_limit).count());
    co_return GitPresence::missing;
  }

  auto [tx, rx] = base::OneShot<bool>::create(ex);
  // The job captures this and may outlast the call, so the object must live until the search ends.
  asio::post(pool, [this, tx = std::move(tx)]() mutable {
    const bool found = find_git_executable(options_);
    // Must come before send: a caller resumed by the answer could otherwise check again, still see
    // running_ set and wait for nothing.
    finish(found);
    tx.send(found);
  });
  // The clock starts once the job is posted, so time spent queueing for a pool thread counts too.
  asio::steady_timer limit(ex, options_.search_limit);
  boost::system::error_code ec;
  auto answer = rx.receive();
  auto expiry = limit.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  auto racing = base::race(std::move(answer), std::move(expiry));
  auto won = co_await std::move(racing);
  // Index 0 is the search's answer. If it arrives without a value, the call ends as missing, just
  // as when the limit passes.
  if (won.index() == 0 && std::get<0>(won).has_value()) {
    const bool found = *std::get<0>(won);
    if (found) {
      log::info(kTarget, "[QUARN] ✅ Git check completed: Git is installed");
    } else {
      log::info(kTarget, "[QUARN] ❌ Git check completed: Git is not installed");
    }
    co_return found ? GitPresence::installed : GitPresence::missing;
  }
  // The search goes on in the background and answers whoever waits for it; this caller takes Git
  // for not installed.
  log::warn(kTarget, "[QUARN] ⚠️ Git check timed out after {} seconds, assuming not installed",
            std::chrono::duration_cast<std::chrono::seconds>(options_.search_limit).count());
  co_return GitPresence::missing;
}

// Created on first use and shared by the whole process, which makes the one-search rule hold
// across all its callers.
GitPresenceCheck& process_git_check() {
  static GitPresenceCheck check;
  return check;
}

// For example, the path /a"b\c comes out as "/a\"b\\c".
std::string quoted_path(const std::filesystem::path& p) {
  std::string out = "\"";
  for (const char c : base::lossy_utf8(p.string())) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace quarn::git
