#include "base/channel.h"

#include "base/race.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using asio::awaitable;

TEST(Channel, FullChannelMakesTheSenderWaitAndLosesNothing) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::create(io.get_executor(), 2);
  int sent = 0;
  asio::co_spawn(io, [&tx = tx, &sent]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto ok = co_await tx.send(i);
      EXPECT_TRUE(ok.has_value());
      ++sent;
    }
  }, asio::detached);
  io.poll();  // nothing receives: the producer stops at the capacity
  EXPECT_EQ(sent, 2);

  std::vector<int> got;
  asio::co_spawn(io, [&rx = rx, &got]() -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      auto v = co_await rx.receive();
      EXPECT_TRUE(v.has_value());
      got.push_back(*v);
    }
  }, asio::detached);
  io.restart();
  io.run();
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, ValuesQueuedBeforeTheLastSenderWentAwayAreStillDelivered) {
  // Cases: how many sender copies exist and how full the channel is when they all go away.
  struct Case {
    int copies;
    int queued;
    std::size_t capacity;
  };
  for (const Case c : {Case{1, 0, 4}, Case{1, 3, 4}, Case{3, 3, 3}, Case{2, 1, 1}}) {
    asio::io_context io;
    auto [tx, rx] = Channel<std::string>::create(io.get_executor(), c.capacity);
    {
      std::vector<Channel<std::string>::Sender> copies(static_cast<std::size_t>(c.copies), tx);
      for (int i = 0; i < c.queued; ++i) ASSERT_TRUE(copies[0].try_send(std::to_string(i)));
      tx = {};
    }
    std::vector<std::string> got;
    std::string end;
    asio::co_spawn(io, [&rx = rx, &got, &end]() -> awaitable<void> {
      for (;;) {
        auto v = co_await rx.receive();
        if (!v) {
          end = v.error().message;
          co_return;
        }
        got.push_back(std::move(*v));
      }
    }, asio::detached);
    io.run();
    EXPECT_EQ(got.size(), static_cast<std::size_t>(c.queued)) << c.copies << "/" << c.queued;
    EXPECT_EQ(end, "closed");
  }
}

TEST(Channel, ReceiverWaitingWhenTheLastSenderGoesAwayReadsClosed) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::create(io.get_executor(), 4);
  std::string end;
  asio::co_spawn(io, [&rx = rx, &end]() -> awaitable<void> {
    auto v = co_await rx.receive();
    end = v ? "value" : v.error().message;
  }, asio::detached);
  io.poll();
  EXPECT_TRUE(end.empty());
  tx = {};
  io.run();
  EXPECT_EQ(end, "closed");
}

TEST(Channel, DroppedReceiverFailsWaitingAndLaterSends) {
  asio::io_context io;
  auto pair = Channel<int>::create(io.get_executor(), 1);
  auto tx = std::move(pair.first);
  std::optional<Channel<int>::Receiver> rx(std::move(pair.second));
  std::vector<std::string> outcomes;
  asio::co_spawn(io, [&tx, &outcomes]() -> awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto ok = co_await tx.send(i);
      outcomes.push_back(ok ? "ok" : ok.error().message);
    }
  }, asio::detached);
  io.poll();  // the first send fits, the second waits
  ASSERT_EQ(outcomes, (std::vector<std::string>{"ok"}));
  rx.reset();
  io.run();
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "closed", "closed"}));
  EXPECT_FALSE(tx.try_send(9));
}

TEST(Channel, ProducersOnOtherThreadsDeliverEverything) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  asio::io_context io;
  asio::thread_pool producers(kProducers);
  auto [tx, rx] = Channel<int>::create(io.get_executor(), 4);
  for (int p = 0; p < kProducers; ++p) {
    asio::co_spawn(producers, [sender = tx, p]() mutable -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        auto ok = co_await sender.send(p * kEach + i);
        EXPECT_TRUE(ok.has_value());
      }
    }, asio::detached);
  }
  tx = {};
  std::set<int> seen;
  std::vector<int> last(kProducers, -1);
  bool in_order = true;
  asio::co_spawn(io, [&rx = rx, &seen, &last, &in_order]() -> awaitable<void> {
    for (;;) {
      auto v = co_await rx.receive();
      if (!v) co_return;
      const int producer = *v / kEach;
      if (*v <= last[static_cast<std::size_t>(producer)]) in_order = false;
      last[static_cast<std::size_t>(producer)] = *v;
      seen.insert(*v);
    }
  }, asio::detached);
  io.run();
  producers.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  EXPECT_TRUE(in_order) << "each producer's values arrive in the order it sent them";
}


// A value sent from a thread of a multi-threaded pool wakes its receiver on that same thread, once
// the sender's step has returned, instead of handing it to another of the pool's threads (a wake-up
// of a sleeping thread on the path of every value: what a proxied call paid per hop).
TEST(Channel, AReceiverWokenFromAPoolThreadResumesOnThatThread) {
  constexpr int kRounds = 200;
  asio::thread_pool pool(4);
  auto [ping_tx, ping_rx] = Channel<int>::create(pool.get_executor(), 1);
  auto [pong_tx, pong_rx] = Channel<int>::create(pool.get_executor(), 1);
  std::mutex mutex;
  std::set<std::thread::id> threads;
  auto note = [&] {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  };
  asio::co_spawn(pool, [&, tx = ping_tx, rx = std::move(pong_rx)]() mutable -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      note();
      EXPECT_TRUE((co_await tx.send(i)).has_value());
      EXPECT_EQ(co_await rx.receive(), i);
    }
  }, asio::detached);
  asio::co_spawn(pool, [&, tx = std::move(pong_tx), rx = std::move(ping_rx)]() mutable -> awaitable<void> {
    for (int i = 0; i < kRounds; ++i) {
      auto v = co_await rx.receive();
      note();
      EXPECT_TRUE((co_await tx.send(v.value_or(-1))).has_value());
    }
  }, asio::detached);
  ping_tx = {};
  pool.join();
  // The two coroutines start on up to two threads; after that the exchange stays where it is.
  EXPECT_LE(threads.size(), 2u);
}

// The "here" forms resume a waiting receiver inside the call when the calling thread runs the
// receiver's executor, and only then; try_send and dropping the last sender always let the calling
// step return first. Either way the receiver gets the value (or the end) once, and a value that
// finds no receiver waiting is queued.
TEST(Channel, HereFormsResumeAWaitingReceiverInsideTheCall) {
  enum class Op { try_send_here, try_send, close_here, drop };
  struct Case {
    const char* name;
    Op op;
    bool from_io_thread;
    bool receiver_waits;
    bool ran_inside;  // the receiver had the value when the call returned
  };
  for (const Case c : {Case{"try_send_here, on the receiver's thread", Op::try_send_here, true, true, true},
                       Case{"try_send_here, from another thread", Op::try_send_here, false, true, false},
                       Case{"try_send, on the receiver's thread", Op::try_send, true, true, false},
                       Case{"try_send_here, nobody waiting yet", Op::try_send_here, true, false, false},
                       Case{"close_here, on the receiver's thread", Op::close_here, true, true, true},
                       Case{"close_here, from another thread", Op::close_here, false, true, false},
                       Case{"dropping the sender, on the receiver's thread", Op::drop, true, true, false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [tx, rx] = Channel<int>::create(io.get_executor(), 4);
    std::vector<int> got;  // -1 for the end
    auto receive = [&io, &rx = rx, &got] {
      asio::co_spawn(io, [&rx, &got]() -> awaitable<void> {
        auto v = co_await rx.receive();
        got.push_back(v.value_or(-1));
      }, asio::detached);
    };
    if (c.receiver_waits) {
      receive();
      io.poll();  // the receiver is now suspended in receive()
    }
    bool sent = true;
    std::size_t inside = 0;
    auto act = [&, &tx = tx] {
      switch (c.op) {
        case Op::try_send_here: sent = tx.try_send_here(7); break;
        case Op::try_send: sent = tx.try_send(7); break;
        case Op::close_here: tx.close_here(); break;
        case Op::drop: tx = {}; break;
      }
      inside = got.size();
    };
    if (c.from_io_thread) {
      asio::post(io, act);
      io.restart();
      io.run_one();  // only the step that acts
    } else {
      std::thread(act).join();
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(inside, c.ran_inside ? 1u : 0u);
    if (!c.receiver_waits) receive();
    io.restart();
    io.run();
    const bool ends = c.op == Op::close_here || c.op == Op::drop;
    EXPECT_EQ(got, std::vector<int>{ends ? -1 : 7});
  }
}

TEST(Channel, CancelledSendDropsOnlyItsOwnValue) {
  asio::io_context io;
  auto [tx, rx] = Channel<int>::create(io.get_executor(), 1);
  std::string cancelled;
  std::vector<int> got;
  asio::co_spawn(io, [&, &tx = tx, &rx = rx]() -> awaitable<void> {
    EXPECT_TRUE(tx.try_send(1));
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    auto r = co_await race(tx.send(2), timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_TRUE(tx.try_send(3) == false) << "still full with the first value";
    got.push_back(*co_await rx.receive());
    EXPECT_TRUE(tx.try_send(4));
    got.push_back(*co_await rx.receive());
  }, asio::detached);
  io.run();
  EXPECT_EQ(got, (std::vector<int>{1, 4}));
}

// A queued value that owns a sender of its own channel (a request carrying a way to answer on the
// same queue) must not deadlock the receiver's teardown.
TEST(Channel, QueuedValuesHoldingSendersAreDroppedSafely) {
  asio::io_context io;
  struct Message {
    std::shared_ptr<void> keep;
  };
  auto pair = Channel<Message>::create(io.get_executor(), 2);
  auto self = std::make_shared<Channel<Message>::Sender>(pair.first);
  ASSERT_TRUE(pair.first.try_send(Message{self}));
  self.reset();
  pair.first = {};
  pair.second = {};  // drops the message, whose sender is then the last one
  SUCCEED();
}

}  // namespace
}  // namespace base
