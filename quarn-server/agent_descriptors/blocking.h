// Runs blocking work (file trees, libcurl transfers) off the caller's event loop: the awaiting
// coroutine is suspended while a thread of a small process-wide pool does the work, and resumes
// on its own executor with the result. Include only from .cpp files: it pulls in Asio.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace quarn_server {

boost::asio::thread_pool& blocking_pool();

template <class F>
auto run_blocking(F work) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [work = std::move(work)]() mutable -> boost::asio::awaitable<R> { co_return work(); },
      boost::asio::use_awaitable);
}

}  // namespace quarn_server
