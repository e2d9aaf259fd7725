/*
 * Checks what each end of a single-value channel observes when the other end sends, disappears or
 * stops waiting. Where a receive is involved, a coroutine spawned on a local io_context stores its
 * outcome in locals, and nothing runs until io.run(). The assertions on those locals therefore
 * come after io.run() has returned.
 */
#include "base/oneshot.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <thread>

#include "base/race.h"

namespace base {
namespace {

using asio::awaitable;

// The prefix keeps a sent text "closed" apart from the error "closed".
std::string outcome(const Result<std::string>& r) { return r ? "value:" + *r : "error:" + r.error().message; }

TEST(OneShot, ReceiverSeesWhatTheSenderDid) {
  // What happens to the sender before the receiver waits, and what the receiver then reads.
  struct Case {
    const char* name;
    bool send;
    bool drop_after_send;
    const char* expected;
  };
  const Case cases[] = {
      {"sent", true, false, "value:reply"},
      {"sent then dropped", true, true, "value:reply"},
      {"dropped unsent", false, true, "error:closed"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case, because one whose run() has finished stays stopped until it
    // is restarted.
    asio::io_context io;
    auto [tx, rx] = OneShot<std::string>::create(io.get_executor());
    if (c.send) {
      EXPECT_TRUE(tx.send("reply"));
    }
    if (c.drop_after_send) tx = {};
    std::string got;
    asio::co_spawn(io, [&rx = rx, &got]() -> awaitable<void> { got = outcome(co_await rx.receive()); },
                   asio::detached);
    io.run();
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST(OneShot, SenderDroppedOnAnotherThreadWakesAWaitingReceiver) {
  asio::io_context io;
  auto [tx, rx] = OneShot<std::string>::create(io.get_executor());
  std::string got;
  asio::co_spawn(io, [&rx = rx, &got]() -> awaitable<void> { got = outcome(co_await rx.receive()); },
                 asio::detached);
  // The sender moves into the thread, so assigning {} there drops it. The drop may land before or
  // after the receive starts; both orders must give "error:closed".
  std::thread other([sender = std::move(tx)]() mutable { sender = {}; });
  io.run();
  other.join();
  EXPECT_EQ(got, "error:closed");
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
  asio::io_context io;
  auto [tx, rx] = OneShot<int>::create(io.get_executor());
  rx = {};
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, ReceiverCancelledByARaceCanStillReceive) {
  asio::io_context io;
  auto [tx, rx] = OneShot<std::string>::create(io.get_executor());
  // 99 is an index that neither branch can report, so a race that never finished shows up.
  std::size_t winner = 99;
  std::string later;
  asio::co_spawn(io, [&, &rx = rx, &tx = tx]() -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    // Nothing has been sent yet, so the timer wins with index 1 and the receive is cancelled.
    auto r = co_await race(rx.receive(), timer.async_wait(asio::use_awaitable));
    winner = r.index();
    tx.send("late");
    later = outcome(co_await rx.receive());
  }, asio::detached);
  io.run();
  EXPECT_EQ(winner, 1u);
  EXPECT_EQ(later, "value:late");
}

}  // namespace
}  // namespace base
