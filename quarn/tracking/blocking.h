// Blocking file work of the change tracking, awaited from a coroutine: the function runs on the
// program's blocking pool (an asio::thread_pool: the framework runtime's, or a test's own) while
// the coroutine is suspended, and the coroutine resumes on its own executor with the result. The
// caller's executor keeps work counted meanwhile, so an io_context that runs only this task does
// not return from run() early.
//
// Thread safety: may be called from any coroutine; the function must be safe on another thread.
#pragma once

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

namespace quarn::tracking {

// Runs `fn()` on `pool` and yields its result; an exception of `fn` is rethrown here.
template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<R> run_blocking(boost::asio::thread_pool& pool, F fn) {
  static_assert(!std::is_void_v<R>, "the blocking job answers a value");
  auto slot = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>,
                                                   void(std::exception_ptr, std::optional<R>)>(
      [&pool](auto handler, F f) {
        auto caller = boost::asio::get_associated_executor(handler);
        auto work = boost::asio::make_work_guard(caller);
        boost::asio::post(pool, [h = std::move(handler), f = std::move(f), work = std::move(work)]() mutable {
          std::exception_ptr error;
          std::optional<R> out;
          try {
            out.emplace(f());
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
  co_return std::move(*slot);
}

}  // namespace quarn::tracking
