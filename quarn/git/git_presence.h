// Is the git program installed? The presence check behind the installer flow and the page's
// installation card.
//
// find_git_executable searches in three steps, the first that finds git answering yes: the
// standard install locations; a version probe ("git --version", by the absolute path that PATH
// resolves "git" to, never the bare name; the probe is killed when it passes its time limit); and
// the folders of PATH (empty and relative entries are skipped without touching the file system).
// A location counts when it is an executable regular file.
//
// GitPresenceCheck runs that search on the blocking pool under a time limit and keeps one search at
// a time: a caller that comes while a search runs waits for that search's answer instead of
// starting another. A search that passes the limit counts as "not installed" (`missing`), as its
// warning says; it goes on in the background and ends by itself.
//
// Thread safety: check() may be awaited from any executor, concurrently.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

namespace quarn::git {

enum class GitPresence : std::uint8_t { installed, missing };

struct GitSearchOptions {
  std::vector<std::filesystem::path> standard_locations{"/usr/bin/git", "/usr/local/bin/git"};
  std::optional<std::string> path_value;  // PATH to search; the process's own when absent
  std::chrono::milliseconds search_limit{3000};
  std::chrono::milliseconds probe_limit{1000};
  std::chrono::milliseconds duplicate_wait{100};  // how often a waiting caller looks again
};

// A path in double quotes, each '"' and backslash in it escaped, as log lines and messages show it.
std::string quoted_path(const std::filesystem::path& p);

// The search itself (blocking). True when git was found; logs where.
bool find_git_executable(const GitSearchOptions& options);

class GitPresenceCheck {
 public:
  explicit GitPresenceCheck(GitSearchOptions options = {}) : options_(std::move(options)) {}
  GitPresenceCheck(const GitPresenceCheck&) = delete;
  GitPresenceCheck& operator=(const GitPresenceCheck&) = delete;

  boost::asio::awaitable<GitPresence> check(boost::asio::thread_pool& pool);

  // Searches started so far (tests).
  std::uint64_t searches_started() const;

 private:
  void finish(bool found);

  const GitSearchOptions options_;
  mutable std::mutex mutex_;
  bool running_ = false;
  std::uint64_t finished_ = 0;  // searches finished so far
  std::uint64_t started_ = 0;
  GitPresence last_ = GitPresence::missing;
};

// The process-wide check.
GitPresenceCheck& process_git_check();

}  // namespace quarn::git
