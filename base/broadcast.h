// A broadcast channel for coroutines on any threads: every receiver sees every value sent after it
// subscribed, each with its own copy and its own read position.
//
// Unlike base::Channel, a broadcast never makes its sender wait: it keeps the `capacity` most
// recent values, and a receiver that falls further behind loses the oldest ones it had not read
// and is told how many (`BroadcastLagged`) before it goes on with the oldest value still held. A
// value sent while no receiver exists reaches nobody. Once the last `Sender` copy is gone, each
// receiver still gets the values held for it and then `BroadcastClosed`.
//
// Values are held once, in one ring shared by all receivers, and released as soon as every
// receiver has read them (or lost them to lag); receiving copies the value out.
//
// Thread safety: `Sender` copies may be used and destroyed on any threads, concurrently; so may
// different `Receiver`s. One receiver is used by one coroutine at a time. A waiting receive()
// resumes on the awaiting coroutine's executor and can be cancelled (asio per-operation
// cancellation), which reads as the error "cancelled"; nothing is lost by a cancelled receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/channel.h"
#include "base/error.h"

namespace base {

// The receiver fell behind and lost this many values.
struct BroadcastLagged {
  std::uint64_t missed = 0;
  friend bool operator==(const BroadcastLagged&, const BroadcastLagged&) = default;
};
// Every sender is gone and everything held for the receiver has been read.
struct BroadcastClosed {
  friend bool operator==(const BroadcastClosed&, const BroadcastClosed&) = default;
};

template <class T>
using BroadcastItem = std::variant<T, BroadcastLagged, BroadcastClosed>;

template <class T>
class Broadcast {
  // A waiting receiver is woken without a value and looks again.
  using Wake = detail::Waiter<void(Status)>;

  struct State {
    explicit State(std::size_t cap) : capacity(cap) {}
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> ring;          // values with sequence numbers [head, head + ring.size())
    std::uint64_t head = 0;      // sequence number of ring.front()
    std::uint64_t next = 0;      // sequence number of the next value sent
    std::map<std::uint64_t, std::uint64_t> positions;  // receiver id -> next sequence it reads
    std::map<std::uint64_t, Wake> waiting;             // receiver id -> its suspended receive
    std::uint64_t next_receiver = 1;
    std::size_t sender_count = 1;
    bool closed = false;

    // With the lock held: drops the values every receiver has passed.
    void trim(std::vector<T>& released) {
      std::uint64_t lowest = next;
      for (const auto& [id, pos] : positions) lowest = pos < lowest ? pos : lowest;
      while (head < lowest && !ring.empty()) {
        released.push_back(std::move(ring.front()));
        ring.pop_front();
        ++head;
      }
    }

    std::vector<Wake> take_waiting() {
      std::vector<Wake> out;
      out.reserve(waiting.size());
      for (auto& [id, w] : waiting) out.push_back(std::move(w));
      waiting.clear();
      return out;
    }
  };

  static void wake_all(std::vector<Wake>& wakes) {
    for (auto& w : wakes) std::move(w).complete(Status{});
  }

 public:
  class Receiver;

  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
      if (state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->sender_count;
      }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { release(); }

    // Publishes `value` without waiting; returns how many receivers it reached (0: dropped).
    std::size_t send(T value) const {
      if (!state_) return 0;
      std::vector<Wake> wakes;
      std::vector<T> released;
      std::size_t receivers = 0;
      {
        std::lock_guard lock(state_->mutex);
        receivers = state_->positions.size();
        if (receivers == 0) {
          released.push_back(std::move(value));
        } else {
          state_->ring.push_back(std::move(value));
          ++state_->next;
          if (state_->ring.size() > state_->capacity) {
            released.push_back(std::move(state_->ring.front()));
            state_->ring.pop_front();
            ++state_->head;
          }
          wakes = state_->take_waiting();
        }
      }
      // Values are destroyed outside the lock: they may hold senders of this very channel.
      released.clear();
      wake_all(wakes);
      return receivers;
    }

    // A receiver that gets every value sent from now on.
    Receiver subscribe() const {
      if (!state_) return Receiver();
      std::lock_guard lock(state_->mutex);
      const auto id = state_->next_receiver++;
      state_->positions.emplace(id, state_->next);
      return Receiver(state_, id);
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void release() {
      if (!state_) return;
      std::vector<Wake> wakes;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->sender_count == 0) {
          state_->closed = true;
          wakes = state_->take_waiting();
        }
      }
      wake_all(wakes);
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), id_(other.id_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        id_ = other.id_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, the number of values lost since the last receive, or the end. Fails only
    // with "cancelled" when the wait is cancelled.
    asio::awaitable<Result<BroadcastItem<T>>> receive() {
      if (!state_) co_return BroadcastItem<T>(BroadcastClosed{});
      for (;;) {
        if (auto got = try_receive()) co_return std::move(*got);
        Status woken = co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
            [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
        if (!woken) co_return fail(std::move(woken.error()));
      }
    }

    // The next item if one is ready; nullopt when the receiver would have to wait.
    std::optional<BroadcastItem<T>> try_receive() {
      if (!state_) return BroadcastItem<T>(BroadcastClosed{});
      std::vector<T> released;
      std::optional<BroadcastItem<T>> out;
      {
        std::lock_guard lock(state_->mutex);
        auto& pos = state_->positions[id_];
        if (pos < state_->head) {
          out.emplace(BroadcastLagged{state_->head - pos});
          pos = state_->head;
        } else if (pos < state_->next) {
          out.emplace(std::in_place_index<0>, state_->ring[pos - state_->head]);
          ++pos;
          state_->trim(released);
        } else if (state_->closed) {
          out.emplace(BroadcastClosed{});
        }
      }
      released.clear();
      return out;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class Broadcast;
    Receiver(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}

    template <class Handler>
    void start_wait(Handler handler) {
      auto& st = *state_;
      Wake waiter(detail::tracked_executor(handler, asio::any_io_executor()), std::move(handler));
      auto slot = waiter.handler.get_cancellation_slot();
      {
        std::lock_guard lock(st.mutex);
        const auto pos = st.positions[id_];
        // Something may have arrived since try_receive looked.
        if (pos < st.next || st.closed) {
          std::move(waiter).complete(Status{});
          return;
        }
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<State>(state_), id = id_](asio::cancellation_type type) {
            cancel_wait(weak, id, type);
          });
        }
        st.waiting.insert_or_assign(id_, std::move(waiter));
      }
    }

    static void cancel_wait(const std::weak_ptr<State>& weak, std::uint64_t id, asio::cancellation_type type) {
      auto st = weak.lock();
      if (!st || !detail::is_cancel(type)) return;
      std::optional<Wake> found;
      {
        std::lock_guard lock(st->mutex);
        auto it = st->waiting.find(id);
        if (it != st->waiting.end()) {
          found.emplace(std::move(it->second));
          st->waiting.erase(it);
        }
      }
      if (found) std::move(*found).complete(Status(fail(kChannelCancelled)));
    }

    void release() {
      if (!state_) return;
      std::vector<T> released;
      {
        std::lock_guard lock(state_->mutex);
        state_->positions.erase(id_);
        state_->waiting.erase(id_);
        state_->trim(released);
        if (state_->positions.empty()) {
          // Nobody reads what is held any more.
          for (auto& v : state_->ring) released.push_back(std::move(v));
          state_->ring.clear();
          state_->head = state_->next;
        }
      }
      released.clear();
      state_.reset();
    }

    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A broadcast keeping the `capacity` most recent values (at least 1) and no receiver yet.
  static Sender create(std::size_t capacity) {
    return Sender(std::make_shared<State>(capacity == 0 ? 1 : capacity));
  }
};

}  // namespace base
