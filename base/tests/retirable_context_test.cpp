#include "base/retirable_context.h"

#include "base/channel.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <functional>
#include <memory>
#include <optional>

namespace base {
namespace {

using asio::awaitable;

// A thread's coroutine parked in a channel that outlives the thread: once the thread has retired its
// context, waking the waiter (a value, or the channel closing) runs nothing and frees the context.
TEST(RetirableContext, AParkedWaiterWokenAfterRetirementRunsNothingAndFreesTheContext) {
  struct Case {
    const char* name;
    std::function<void(std::optional<Channel<int>::Sender>&)> wake;
  };
  const Case cases[] = {
      {"a value arrives", [](std::optional<Channel<int>::Sender>& tx) { EXPECT_TRUE(tx->try_send(1)); }},
      {"the channel closes", [](std::optional<Channel<int>::Sender>& tx) { tx.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context elsewhere;  // the channel's own executor, not the retiring thread's
    auto [tx0, rx] = Channel<int>::create(elsewhere.get_executor(), 1);
    std::optional<Channel<int>::Sender> tx(std::move(tx0));
    auto context = std::make_shared<RetirableContext>();
    std::weak_ptr<RetirableContext> alive = context;
    bool resumed = false;
    asio::co_spawn(retirable_executor(context), [rx = std::move(rx), &resumed]() mutable -> awaitable<void> {
      auto got = co_await rx.receive();
      resumed = true;
    }, asio::detached);
    context->poll();  // the coroutine parks in the channel
    context->stop();
    context->retire();
    context.reset();
    EXPECT_FALSE(alive.expired()) << "the parked waiter holds the context";
    c.wake(tx);
    EXPECT_FALSE(resumed);
    EXPECT_TRUE(alive.expired()) << "the coroutine was dropped, and the context with it";
    elsewhere.poll();
  }
}

// What was queued when the thread stopped is destroyed by the retirement, not kept for ever.
TEST(RetirableContext, RetirementDestroysQueuedHandlers) {
  auto context = std::make_shared<RetirableContext>();
  std::weak_ptr<RetirableContext> alive = context;
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> queued = token;
  context->stop();
  {
    auto ex = retirable_executor(context);
    asio::post(ex, [ex, token = std::move(token)] { ++*token; });
  }
  context->retire();
  EXPECT_TRUE(queued.expired());
  context.reset();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
}  // namespace base
