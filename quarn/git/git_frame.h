// The frame every Git command of the page runs in.
//
// A command is a coroutine on the shared runtime that hands its body to the runtime's blocking
// pool and waits; the body opens the repository afresh (exactly the folder given, parents are
// never searched), does its work with libgit2 on that one thread and frees everything it obtained
// before it returns. Nothing Git-related is shared between threads or kept between commands
// (the history's lane cursor keeps commit ids only, see git_history.h).
//
// Failure texts: libgit2's last error message alone (invalid UTF-8 replaced by U+FFFD), "an
// unknown git error occurred" when libgit2 left none, "data contained a nul byte that could not
// be represented as a string" for a text with a NUL that would go to libgit2, and
// "task <id> panicked with message \"<text>\"" when a body failed unexpectedly.
//
// Thread safety: every function may be called from any thread; a body's libgit2 objects stay on
// the thread that made them.
#pragma once

#include <git2.h>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"
#include "quarn/framework/runtime.h"

namespace quarn::git {

inline constexpr std::string_view kNulText = "data contained a nul byte that could not be represented as a string";

// Initialises libgit2 once per process (never shut down). Throws when that fails, which the
// frame reports as the body's unexpected failure.
void ensure_libgit2();

// libgit2's last error message, or "an unknown git error occurred".
std::string last_error_text();
inline base::Error libgit2_error() { return base::Error(last_error_text()); }

// Owners of libgit2 objects: each frees its object when it goes.
template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using GitPtr = std::unique_ptr<T, GitFree<T, Free>>;

using Repository = GitPtr<git_repository, git_repository_free>;
using Reference = GitPtr<git_reference, git_reference_free>;
using Commit = GitPtr<git_commit, git_commit_free>;
using Tree = GitPtr<git_tree, git_tree_free>;
using TreeEntry = GitPtr<git_tree_entry, git_tree_entry_free>;
using Index = GitPtr<git_index, git_index_free>;
using Tag = GitPtr<git_tag, git_tag_free>;
using Revwalk = GitPtr<git_revwalk, git_revwalk_free>;
using BranchIterator = GitPtr<git_branch_iterator, git_branch_iterator_free>;
using StatusList = GitPtr<git_status_list, git_status_list_free>;
using Signature = GitPtr<git_signature, git_signature_free>;
using Object = GitPtr<git_object, git_object_free>;
using Config = GitPtr<git_config, git_config_free>;

// Calls visit(git_reference*) for each branch of `kind`. An entry that cannot be yielded is skipped;
// an iterator that keeps failing ends the walk instead of holding the caller forever.
template <class Visit>
void each_branch(git_repository* repo, git_branch_t kind, Visit visit) {
  git_branch_iterator* raw = nullptr;
  if (git_branch_iterator_new(&raw, repo, kind) < 0) return;
  BranchIterator it(raw);
  for (;;) {
    git_reference* ref_raw = nullptr;
    git_branch_t type{};
    const int rc = git_branch_next(&ref_raw, &type, it.get());
    if (rc == GIT_ITEROVER) break;
    if (rc < 0) {
      if (rc != GIT_ENOTFOUND && rc != GIT_EINVALIDSPEC) break;
      continue;
    }
    Reference ref(ref_raw);
    visit(ref.get());
  }
}

// Fails with kNulText when `text` holds a NUL character.
base::Status check_no_nul(std::string_view text);

// Opens exactly `path` (a work tree's top folder or a repository folder); parents are not searched.
base::Result<Repository> open_repository(const std::string& path);

// The upstream of a local branch as `git_branch_upstream` finds it (branch.<name>.remote and
// .merge, the merge ref through the first of the remote's fetch refspecs that takes it, or the
// merge ref itself for the remote "."), or null when there is none or it does not resolve. Made
// without `git_remote_lookup`: in libgit2 1.5 that lookup leaks the match data of every config
// entry its "url.*.insteadof" search passes over (about 20 KB each), so every status read and
// branch listing grew the process.
Reference branch_upstream(git_repository* repo, git_reference* branch);

// The 40 lower-case hexadecimal digits of an id.
std::string oid_text(const git_oid& id);

// A libgit2 text as UTF-8, or nullopt when it is not valid UTF-8 (or null).
std::optional<std::string> utf8_or_none(const char* text);

namespace detail {
std::uint64_t next_task_id();
std::string panic_text(std::uint64_t id, std::exception_ptr error);
}  // namespace detail

// Runs `body()` (returning base::Result<T> or base::Status) on the runtime's blocking pool and
// yields its outcome. An exception out of the body becomes "task <id> panicked ...".
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_body(boost::asio::thread_pool& pool, F body) {
  const std::uint64_t id = detail::next_task_id();
  std::exception_ptr error;
  std::optional<R> out;
  try {
    // The job is made in a statement of its own: g++ 12 destroys a closure temporary written inside
    // a co_await expression twice.
    auto job = boost::asio::co_spawn(
        pool, [body = std::move(body)]() mutable -> boost::asio::awaitable<R> { co_return body(); },
        boost::asio::use_awaitable);
    out.emplace(co_await std::move(job));
  } catch (...) {
    error = std::current_exception();
  }
  if (!out) co_return R(std::unexpected(base::Error(detail::panic_text(id, error))));
  co_return std::move(*out);
}

template <class F>
auto run_body(framework::Runtime& runtime, F body) {
  return run_body(runtime.blocking_pool(), std::move(body));
}

}  // namespace quarn::git
