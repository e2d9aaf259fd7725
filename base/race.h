// Racing two coroutines: whichever finishes first wins, the other is cancelled.
//
// The hub races a prompt against its session's cancel signal, and an instance's first initialize
// against what the agent prints on standard error. This is asio's awaitable_operators `||` under a
// name that says what it does, with the two rules callers must know:
//   - the loser receives a cancellation request and race() returns only after the loser has
//     finished reacting to it; a branch must therefore be cancellable (asio timers, channel and
//     one-shot receives, and acp requests are);
//   - both branches run on the calling coroutine's executor. The result tells which one won:
//     index 0 for `first`, 1 for `second` (std::monostate stands in for a void branch).
//
// Thread safety: the same as the awaitables it is given; race() itself shares nothing.
#pragma once

#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace base {

namespace detail {
template <class T>
struct RaceSlot {
  using type = T;
};
template <>
struct RaceSlot<void> {
  using type = std::monostate;
};
}  // namespace detail

template <class A, class B>
using RaceResult = std::variant<typename detail::RaceSlot<A>::type, typename detail::RaceSlot<B>::type>;

template <class A, class B>
boost::asio::awaitable<RaceResult<A, B>> race(boost::asio::awaitable<A> first,
                                              boost::asio::awaitable<B> second) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_return co_await (std::move(first) || std::move(second));
}

}  // namespace base
