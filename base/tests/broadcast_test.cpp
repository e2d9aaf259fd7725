/*
 * Exercises a Broadcast channel from subscription to end: what a receiver sees, how lag is
 * reported, when values are released, and that many senders give one order. The single-threaded
 * tests drive coroutines with poll() or run() and read the rest through try_receive(); the last
 * one uses a thread pool and real threads. A channel ends when its last sender copy goes, so the
 * tests drop senders on purpose to let the receiving loops finish.
 */
#include "base/broadcast.h"

#include "base/cancel_token.h"
#include "base/race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using asio::awaitable;

// Everything a receiver gets until the end, lag reports written as negative numbers.
awaitable<void> drain(Broadcast<int>::Receiver& rx, std::vector<long>& out) {
  for (;;) {
    auto item = co_await rx.receive();
    if (!item) co_return;
    if (auto* v = std::get_if<int>(&*item)) {
      out.push_back(*v);
    } else if (auto* lag = std::get_if<BroadcastLagged>(&*item)) {
      // The count is made signed before it is negated, so two missed values become -2; the values
      // sent to a subscriber here are zero or more, which keeps the two kinds apart.
      out.push_back(-static_cast<long>(lag->missed));
    } else {
      co_return;
    }
  }
}

TEST(Broadcast, EachReceiverSeesWhatWasSentAfterItSubscribedAndLosesTheOldestOnLag) {
  // Cases: values sent before the receiver reads (capacity 4); what it then reads before the end.
  struct Case {
    int sent;
    std::vector<long> expected;
  };
  // With capacity 4 and 6 values sent, 0 and 1 are pushed out: the first read reports 2 missed,
  // then 2 to 5 follow. With 70 sent, 66 are missed and 66 to 69 remain.
  for (const Case& c : {Case{0, {}}, Case{3, {0, 1, 2}}, Case{4, {0, 1, 2, 3}}, Case{6, {-2, 2, 3, 4, 5}},
                        Case{70, {-66, 66, 67, 68, 69}}}) {
    asio::io_context io;
    auto tx = Broadcast<int>::create(4);
    EXPECT_EQ(tx.send(-1), 0u);  // nobody subscribed yet: dropped
    auto rx = tx.subscribe();
    for (int i = 0; i < c.sent; ++i) EXPECT_EQ(tx.send(i), 1u);
    tx = Broadcast<int>::Sender();  // the last sender: the channel ends after what is held
    std::vector<long> got;
    asio::co_spawn(io, drain(rx, got), asio::detached);
    io.run();
    EXPECT_EQ(got, c.expected) << "sent " << c.sent;
  }
}

TEST(Broadcast, ReceiversAreIndependentAndAWaitingOneWakesOnSendAndOnEnd) {
  asio::io_context io;
  auto tx = Broadcast<std::string>::create(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  std::vector<std::string> fast_got;
  bool fast_ended = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    for (;;) {
      auto item = co_await fast.receive();
      EXPECT_TRUE(item.has_value());
      if (auto* v = std::get_if<std::string>(&*item)) {
        fast_got.push_back(*v);
        continue;
      }
      fast_ended = std::holds_alternative<BroadcastClosed>(*item);
      co_return;
    }
  }, asio::detached);
  // Polling after each send leaves the fast receiver at most one value behind, while the slow one
  // collects three in a channel of capacity 2.
  for (const char* v : {"a", "b", "c"}) {
    tx.send(v);
    io.poll();  // the fast receiver keeps up
  }
  EXPECT_EQ(fast_got, (std::vector<std::string>{"a", "b", "c"}));
  // The slow one lost "a" only; a copy of it (tx2) keeps the channel open.
  auto tx2 = tx;
  tx = {};
  auto first = slow.try_receive();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<BroadcastLagged>(*first).missed, 1u);
  EXPECT_EQ(std::get<std::string>(*slow.try_receive()), "b");
  EXPECT_EQ(std::get<std::string>(*slow.try_receive()), "c");
  // An empty optional means nothing to read yet; the end is an item of its own, BroadcastClosed,
  // and appears only after tx2 is dropped.
  EXPECT_FALSE(slow.try_receive().has_value());
  EXPECT_FALSE(fast_ended);
  tx2 = {};
  io.poll();
  EXPECT_TRUE(fast_ended);
  EXPECT_TRUE(std::holds_alternative<BroadcastClosed>(*slow.try_receive()));
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasReadThem) {
  auto tx = Broadcast<std::shared_ptr<int>>::create(8);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  tx.send(std::move(value));
  // The received copy is a temporary that dies with this statement, so what keeps the value alive
  // on the next line is the channel, on behalf of b.
  ASSERT_TRUE(a.try_receive().has_value());
  EXPECT_FALSE(watch.expired());  // b has not read it
  { auto copy = b.try_receive(); }
  EXPECT_TRUE(watch.expired());
  // A receiver that goes away releases what only it still had to read.
  tx.send(std::make_shared<int>(8));
  // The weak pointer is taken from a temporary; once this statement ends, only b's unread entry
  // still owns the 8.
  watch = std::get<std::shared_ptr<int>>(*a.try_receive());
  b = {};
  EXPECT_TRUE(watch.expired());
}

TEST(Broadcast, AWaitingReceiveCanBeCancelledAndLosesNothing) {
  asio::io_context io;
  auto tx = Broadcast<int>::create(4);
  auto rx = tx.subscribe();
  CancelToken stop;
  bool cancelled = false;
  asio::co_spawn(io, [&]() -> awaitable<void> {
    auto waited = stop.wait();
    auto received = rx.receive();
    auto winner = co_await race(std::move(received), std::move(waited));
    // Index 1 is the stop token's branch, so this shows that the receive lost the race and was
    // cancelled.
    cancelled = winner.index() == 1;
  }, asio::detached);
  io.poll();
  stop.cancel();
  stop.cancel();  // idempotent
  io.run();
  EXPECT_TRUE(cancelled);
  tx.send(5);
  EXPECT_EQ(std::get<int>(*rx.try_receive()), 5);
}

TEST(Broadcast, SendersOnManyThreadsReachEveryReceiverInOneOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  asio::thread_pool pool(3);
  // The capacity equals all 4 * 500 = 2000 values, so no receiver can lag however slowly it runs
  // and each must collect exactly 2000.
  auto tx = Broadcast<int>::create(kThreads * kPerThread);
  std::vector<Broadcast<int>::Receiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(tx.subscribe());
  std::vector<std::vector<long>> got(receivers.size());
  std::atomic<int> done{0};
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    asio::co_spawn(pool, [&, i]() -> awaitable<void> {
      co_await drain(receivers[i], got[i]);
      ++done;
    }, asio::detached);
  }
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([copy = tx, t]() mutable {
      for (int i = 0; i < kPerThread; ++i) copy.send(t * kPerThread + i);
    });
  }
  // The threads hold their own copies. Keeping this one would leave the channel open, the drain
  // coroutines waiting and pool.join() blocked.
  tx = {};
  for (auto& s : senders) s.join();
  pool.join();
  EXPECT_EQ(done.load(), 3);
  for (const auto& g : got) {
    EXPECT_EQ(g.size(), static_cast<std::size_t>(kThreads * kPerThread));
    // How the four threads interleave differs from run to run, so the lists are compared with each
    // other instead of with a fixed sequence.
    EXPECT_EQ(g, got[0]);  // one order of publication, seen alike by all
  }
}

}  // namespace
}  // namespace base
