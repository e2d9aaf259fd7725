// A pool of threads for blocking work, awaitable from any coroutine.
//
// libgit2, libcurl's easy interface and big file operations block the calling thread. Running them
// on an io_context thread would stall every task that shares it, so they go through
// `BlockingPool::run`: the function runs on one of the pool's threads while the calling coroutine
// is suspended, and the coroutine resumes on its own executor with the function's result.
//
// Thread safety: run() may be called from any thread, concurrently. The function passed must be
// safe to run on another thread. A run() that is cancelled while waiting still lets its function
// finish; only the result is dropped. Destroying the pool waits for functions already running.
#pragma once

#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace base {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn()` on a pool thread and yields its result. An exception thrown by `fn` is rethrown in
  // the awaiting coroutine; Quarn's own functions return base::Result instead.
  template <class F, class R = std::invoke_result_t<F&>>
  boost::asio::awaitable<R> run(F fn) {
    using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
    auto slot = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                     void(std::exception_ptr, Slot)>(
        [this](auto handler, F f) {
          auto caller = boost::asio::get_associated_executor(handler);
          // Keeps the caller's io_context from running out of work while the function runs.
          auto work = boost::asio::make_work_guard(caller);
          boost::asio::post(pool_, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
            std::exception_ptr error;
            Slot out{};
            try {
              if constexpr (std::is_void_v<R>) {
                f();
                out = true;
              } else {
                out.emplace(f());
              }
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = work.get_executor();
            boost::asio::dispatch(ex, [h = std::move(h), error, out = std::move(out)]() mutable {
              std::move(h)(error, std::move(out));
            });
            work.reset();
          });
        },
        boost::asio::use_awaitable, std::move(fn));
    if constexpr (std::is_void_v<R>) {
      (void)slot;
    } else {
      co_return std::move(*slot);
    }
  }

  // Stops taking new work and waits for the functions already queued or running.
  void join();

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace base
