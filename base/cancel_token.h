// A cancellation token: cancel() once, from any thread, and every coroutine waiting on the token
// (now or later) resumes. Copies share one state.
//
// Thread safety: cancel(), cancelled() and wait() may be called from any threads, concurrently.
// A waiting wait() resumes on the awaiting coroutine's executor and can itself be cancelled (asio
// per-operation cancellation, as the losing branch of a race), which reads as "cancelled".
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.h"
#include "base/error.h"

namespace base {

class CancelToken {
  using Wake = detail::Waiter<void(Status)>;
  struct State {
    std::atomic<bool> cancelled{false};
    std::mutex mutex;
    std::map<std::uint64_t, Wake> waiting;
    std::uint64_t next_id = 1;
  };

 public:
  CancelToken() : state_(std::make_shared<State>()) {}

  // Idempotent: only the first call wakes the waiters.
  void cancel() const {
    std::vector<Wake> wakes;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cancelled.exchange(true)) return;
      for (auto& [id, w] : state_->waiting) wakes.push_back(std::move(w));
      state_->waiting.clear();
    }
    for (auto& w : wakes) std::move(w).complete(Status{});
  }

  bool cancelled() const noexcept { return state_->cancelled.load(std::memory_order_acquire); }

  // Returns once the token is cancelled (at once when it already is).
  asio::awaitable<Status> wait() const {
    if (cancelled()) co_return Status{};
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  }

 private:
  template <class Handler>
  void start_wait(Handler handler) const {
    Wake waiter(detail::tracked_executor(handler, asio::any_io_executor()), std::move(handler));
    auto slot = waiter.handler.get_cancellation_slot();
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled.load()) {
      std::move(waiter).complete(Status{});
      return;
    }
    const auto id = state_->next_id++;
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<State>(state_), id](asio::cancellation_type type) {
        auto st = weak.lock();
        if (!st || !detail::is_cancel(type)) return;
        std::optional<Wake> found;
        {
          std::lock_guard inner(st->mutex);
          auto it = st->waiting.find(id);
          if (it != st->waiting.end()) {
            found.emplace(std::move(it->second));
            st->waiting.erase(it);
          }
        }
        if (found) std::move(*found).complete(Status(fail(kChannelCancelled)));
      });
    }
    state_->waiting.emplace(id, std::move(waiter));
  }

  std::shared_ptr<State> state_;
};

}  // namespace base
