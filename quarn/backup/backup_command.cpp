/*
 * Runs a file backup for the page without blocking the caller's executor. The arguments move into
 * shared storage, run_backup_job sends the blocking work through a small adapter to the runtime's
 * pool, and the outcome returns as JSON or as the store's error.
 */
#include "quarn/backup/backup_command.h"

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quarn/backup/backup_store.h"
#include "quarn/framework/runtime.h"

namespace quarn::backup {

namespace asio = boost::asio;

namespace {

// The runtime's blocking pool with the run() of base::BlockingPool: the function runs there, the
// caller resumes on its own executor, and an exception reaches the caller.
struct RuntimeBlockingPool {
  asio::thread_pool& pool;

  template <class F, class R = std::invoke_result_t<F&>>
  asio::awaitable<R> run(F fn) {
    auto body = [fn = std::move(fn)]() mutable -> asio::awaitable<R> { co_return fn(); };
    auto job = asio::co_spawn(pool, std::move(body), asio::use_awaitable);
    co_return co_await std::move(job);
  }
};

}  // namespace

asio::awaitable<base::Result<nlohmann::json>> create_file_backup(framework::Runtime& runtime, std::string file_path,
                                                                std::string workspace_path, std::string session_id,
                                                                std::string, bool) {
  struct Args {
    std::string file, workspace, session;
  };
  auto args = std::make_shared<Args>(Args{std::move(file_path), std::move(workspace_path), std::move(session_id)});
  // A local of this coroutine, so it outlives the job: run is itself a coroutine and reads its
  // pool member through this object.
  RuntimeBlockingPool pool{runtime.blocking_pool()};
  // The task gets a statement of its own for the g++ 12 reason explained at backup_file_for_edit;
  // do not fold it into the co_await.
  auto backup = run_backup_job(pool, [args](BackupStep& step) {
    return backup_file_for_edit_blocking(args->file, args->workspace, args->session, &step);
  });
  auto result = co_await std::move(backup);
  if (!result) co_return base::fail(std::move(result.error()));
  co_return to_json(*result);
}

}  // namespace quarn::backup
