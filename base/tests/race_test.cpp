#include "base/race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.h"

namespace base {
namespace {

using asio::awaitable;

awaitable<int> value_now(int v) { co_return v; }

TEST(Race, TheFirstToFinishWinsAndTheLoserIsCancelled) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::create(io.get_executor(), 1);
  std::size_t index = 9;
  int value = 0;
  std::string loser;
  asio::co_spawn(io, [&, &rx = rx]() -> awaitable<void> {
    // The receive never gets a value: the immediate branch wins and the receive is cancelled.
    auto waiting = [&]() -> awaitable<int> {
      auto r = co_await rx.receive();
      loser = r ? "value" : r.error().message;
      co_return -1;
    };
    // Made in a statement of its own: g++ 12 destroys temporaries of a co_await expression twice.
    auto racing = race(waiting(), value_now(7));
    auto r = co_await std::move(racing);
    index = r.index();
    value = std::get<1>(r);
  }, asio::detached);
  io.run();
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(value, 7);
  EXPECT_EQ(loser, "cancelled");
  EXPECT_TRUE(tx.try_send(1)) << "the cancelled receive left the channel usable";
}

TEST(Race, VoidBranchesReportTheirIndex) {
  asio::io_context io;
  std::size_t index = 9;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer soon(ex, std::chrono::milliseconds(0));
    asio::steady_timer never(ex, std::chrono::hours(1));
    auto r = co_await race(never.async_wait(asio::use_awaitable), soon.async_wait(asio::use_awaitable));
    index = r.index();
  }, asio::detached);
  io.run();  // returns only because the hour-long timer was cancelled
  EXPECT_EQ(index, 1u);
}

}  // namespace
}  // namespace base
