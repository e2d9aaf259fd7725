/*
 * Coroutines that put each git operation into a closure, hand it to run_body and return what it
 * yields. Parameters are taken by value and moved or copied into the closure, so the work never
 * refers to the caller's strings or to the coroutine's frame. Only the commit page has a second
 * step, which starts once the page is known and is not awaited.
 */
#include "quarn/git/git_commands.h"

#include <utility>

#include "quarn/git/git_branches.h"
#include "quarn/git/git_frame.h"
#include "quarn/git/git_history.h"
#include "quarn/git/git_staging.h"
#include "quarn/git/git_status.h"

namespace quarn::git {

// Each body closure is built in a statement of its own before it is awaited (g++ 12 destroys a
// temporary of a co_await expression twice).

boost::asio::awaitable<base::Result<GitCommitPage>> git_get_commits(framework::Runtime& runtime, std::string repo_path,
                                                                    std::optional<GetCommitsOptions> options) {
  // Copies the path and the options instead of moving them, since the follow-up job below needs
  // both again.
  auto job = run_body(runtime, [path = repo_path, options] { return load_commit_page(path, options); });
  auto page = co_await std::move(job);
  // The walk's commit-graph file is brought up to date after the answer, on the pool.
  if (page) {
    // Nothing waits for this job, so the page is returned without delay and the coroutine may be
    // gone before the job runs; the closure must therefore own its data. A failed page starts no
    // job.
    runtime.spawn_blocking([path = std::move(repo_path), options = std::move(options)] {
      try {
        keep_commit_graph(path, options);
      } catch (...) {  // the file only saves time
      }
    });
  }
  co_return page;
}

boost::asio::awaitable<base::Result<GitRepoStatus>> git_get_status(framework::Runtime& runtime, std::string repo_path) {
  // An awaitable is move-only and can be awaited once, hence the std::move on the named job.
  auto job = run_body(runtime, [path = std::move(repo_path)] { return read_repo_status(path); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Result<std::vector<GitBranch>>> git_get_branches(framework::Runtime& runtime,
                                                                              std::string repo_path) {
  auto job = run_body(runtime, [path = std::move(repo_path)] { return list_branches(path); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Status> git_stage_files(framework::Runtime& runtime, std::string repo_path,
                                                     std::vector<std::string> paths) {
  // Inside the capture list, the right-hand `paths` is the parameter and the left-hand one the
  // closure's own member, which the body then reads.
  auto job = run_body(runtime, [path = std::move(repo_path), paths = std::move(paths)] { return stage_paths(path, paths); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Status> git_unstage_files(framework::Runtime& runtime, std::string repo_path,
                                                       std::vector<std::string> paths) {
  auto job =
      run_body(runtime, [path = std::move(repo_path), paths = std::move(paths)] { return unstage_paths(path, paths); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Result<std::string>> git_create_commit(framework::Runtime& runtime, std::string repo_path,
                                                                    std::string message) {
  auto job = run_body(runtime,
                      [path = std::move(repo_path), message = std::move(message)] { return create_commit(path, message); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Result<bool>> git_is_repo(framework::Runtime& runtime, std::string repo_path) {
  // The Result keeps a false answer apart from an error, so a caller has to check for the error
  // before reading the bool.
  auto job = run_body(runtime, [path = std::move(repo_path)] { return is_repository(path); });
  co_return co_await std::move(job);
}

boost::asio::awaitable<base::Status> git_init_repo(framework::Runtime& runtime, std::string repo_path) {
  auto job = run_body(runtime, [path = std::move(repo_path)] { return init_repository(path); });
  co_return co_await std::move(job);
}

}  // namespace quarn::git
