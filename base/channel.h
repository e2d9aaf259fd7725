// A bounded multi-producer, single-consumer channel for coroutines on any threads.
//
// Work crosses threads in Quarn through queues of a fixed size: a producer that finds the queue full
// waits (its coroutine suspends) until the consumer has taken something; nothing is ever dropped.
// The queue closes when the last `Sender` copy is gone, and the consumer still receives everything
// queued before that; once the `Receiver` is gone, sends fail with "closed".
//
// This is not asio's experimental concurrent_channel, although that is the obvious candidate: in
// Boost 1.81 its close() discards values still buffered, it never wakes senders waiting on a full
// buffer when closed, and cancelling a waiting receive (the losing branch of a race) leaves it
// unbuffered until the next receive. Each of those breaks a rule above, so the queue is a deque
// under a mutex, with waiting coroutines kept as asio completion handlers.
//
// Thread safety: `Sender` copies may be used and destroyed on any threads, concurrently. The
// `Receiver` is the single consumer: one receive() at a time. A waiting send() or receive()
// resumes on the awaiting coroutine's executor and can be cancelled (asio per-operation
// cancellation), which reads as the error "cancelled"; a cancelled send drops its value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/error.h"

namespace base {

namespace asio = boost::asio;

// The message of every end-of-channel failure; callers compare against it.
inline constexpr const char* kChannelClosed = "closed";
inline constexpr const char* kChannelCancelled = "cancelled";

namespace detail {

// One suspended coroutine: its handler and the executor it resumes on (which counts as work, as
// asio's own operations do, so that io_context::run() does not return under a waiting coroutine).
// The handler is wrapped rather than captured by a lambda: any_completion_handler's converting
// constructor accepts a non-const lvalue of itself, which would make such a lambda look copyable.
// It also carries the waiter's work-counting executor: the count ends where the handler ends, on
// the waiter's thread. Ended on the completing thread after the hand-off instead, it would touch an
// io_context that the resumed coroutine may already have ended and destroyed.
template <class Signature, class Arg>
struct Invocation {
  asio::any_completion_handler<Signature> handler;
  Arg arg;
  asio::any_io_executor work;
  Invocation(asio::any_completion_handler<Signature> h, Arg a, asio::any_io_executor w)
      : handler(std::move(h)), arg(std::move(a)), work(std::move(w)) {}
  Invocation(Invocation&&) noexcept = default;
  Invocation(const Invocation&) = delete;
  Invocation& operator=(const Invocation&) = delete;
  void operator()() { std::move(handler)(std::move(arg)); }
};

template <class Signature>
struct Waiter {
  std::uint64_t id = 0;
  asio::any_completion_handler<Signature> handler;
  asio::any_io_executor executor;

  Waiter() = default;
  template <class Handler>
  Waiter(asio::any_io_executor ex, Handler&& h) : handler(std::forward<Handler>(h)), executor(std::move(ex)) {}
  Waiter(Waiter&&) noexcept = default;
  // Boost 1.81's any_completion_handler move assignment recurses without end (it copies from an
  // lvalue through its converting constructor), so handlers are only ever move-constructed.
  Waiter& operator=(Waiter&& other) noexcept {
    id = other.id;
    asio::any_completion_handler<Signature>(std::move(other.handler)).swap(handler);
    executor = std::move(other.executor);
    return *this;
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Resumes the waiter once the completing step has returned, never inside this call. It is queued
  // as a continuation: on a thread that runs the waiter's executor it stays on that thread's own
  // queue instead of waking another thread of a pool to run it (on a multi-threaded pool a post
  // would hand every value over to a sleeping thread and pay its wake-up); elsewhere it is posted.
  template <class Arg>
  void complete(Arg arg) && {
    const auto target = asio::prefer(executor, asio::execution::outstanding_work.untracked);
    asio::defer(target, Invocation<Signature, Arg>(std::move(handler), std::move(arg), std::move(executor)));
  }

  // Resumes the waiter inside this call when this thread runs its executor, else like complete().
  // Only for callers that are prepared for the waiter to run (and call back) before this returns.
  template <class Arg>
  void complete_here(Arg arg) && {
    const auto target = asio::prefer(executor, asio::execution::outstanding_work.untracked);
    asio::dispatch(target, Invocation<Signature, Arg>(std::move(handler), std::move(arg), std::move(executor)));
  }

  // complete_here() with `here`, else complete().
  template <class Arg>
  void complete(Arg arg, bool here) && {
    if (here) {
      std::move(*this).complete_here(std::move(arg));
    } else {
      std::move(*this).complete(std::move(arg));
    }
  }
};

template <class Handler>
asio::any_io_executor tracked_executor(const Handler& handler, const asio::any_io_executor& fallback) {
  return asio::prefer(asio::get_associated_executor(handler, fallback), asio::execution::outstanding_work.tracked);
}

inline bool is_cancel(asio::cancellation_type type) {
  return (type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                  asio::cancellation_type::total)) != asio::cancellation_type::none;
}

}  // namespace detail

template <class T>
class Channel {
  using ReceiveWaiter = detail::Waiter<void(Result<T>)>;
  struct SendWaiter : detail::Waiter<void(Status)> {
    std::optional<T> value;
    SendWaiter() = default;
    template <class Handler>
    SendWaiter(asio::any_io_executor ex, Handler&& h) : detail::Waiter<void(Status)>(std::move(ex), std::forward<Handler>(h)) {}
    SendWaiter(SendWaiter&&) noexcept = default;
    SendWaiter& operator=(SendWaiter&&) noexcept = default;
  };

  struct State {
    State(asio::any_io_executor ex, std::size_t cap) : executor(std::move(ex)), capacity(cap) {}
    asio::any_io_executor executor;  // for handlers that bring no executor of their own
    const std::size_t capacity;
    std::mutex mutex;
    std::deque<T> queue;
    std::optional<ReceiveWaiter> receiver;  // the consumer, waiting on an empty queue
    std::deque<SendWaiter> senders;          // producers waiting on a full queue, in arrival order
    std::size_t sender_count = 1;
    bool senders_gone = false;
    bool receiver_gone = false;
    std::uint64_t next_id = 1;

    // With the lock held: the queue lost its head, so the longest-waiting sender moves in.
    void admit_waiting_sender(std::vector<SendWaiter>& done) {
      if (senders.empty()) return;
      queue.push_back(std::move(*senders.front().value));
      done.push_back(std::move(senders.front()));
      senders.pop_front();
    }
  };

  static void finish_sends(std::vector<SendWaiter>& done, const Status& outcome) {
    for (auto& w : done) std::move(w).complete(outcome);
  }

 public:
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

    // Queues `value`, waiting while the channel is full. Fails with "closed" once the receiver is
    // gone, and with "cancelled" (dropping `value`) when the wait is cancelled.
    asio::awaitable<Status> send(T value) {
      if (!state_) co_return fail(kChannelClosed);
      if (auto done = try_fast(value)) co_return std::move(*done);
      co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Status)>(
          [this, &value](auto handler) { start_wait(std::move(handler), std::move(value)); },
          asio::use_awaitable);
    }

    // Queues `value` only if that needs no wait; false when the channel is full or closed (the
    // value is then dropped).
    bool try_send(T value) {
      if (!state_) return false;
      auto done = try_fast(value);
      return done && done->has_value();
    }

    // As try_send, but a receiver that waits for the value resumes inside this call when this
    // thread can run it at once on its executor (else as with try_send). Only for callers that
    // hold nothing the receiver may take, and that are prepared for it to run (and call back)
    // before this returns.
    bool try_send_here(T value) {
      if (!state_) return false;
      auto done = try_fast(value, true);
      return done && done->has_value();
    }

    // Drops this copy now; when it was the last, a waiting receiver learns of the end as with
    // try_send_here.
    void close_here() { release(true); }

    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Delivers without waiting if possible; nullopt means the queue is full. `value` is consumed
    // unless nullopt is returned. A waiting receiver resumes in this call with `here`.
    std::optional<Status> try_fast(T& value, bool here = false) {
      std::optional<ReceiveWaiter> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone) return Status(fail(kChannelClosed));
        if (state_->receiver) {
          wake = std::move(state_->receiver);
          state_->receiver.reset();
        } else if (state_->queue.size() < state_->capacity) {
          state_->queue.push_back(std::move(value));
          return Status{};
        } else {
          return std::nullopt;
        }
      }
      std::move(*wake).complete(Result<T>(std::move(value)), here);
      return Status{};
    }

    template <class Handler>
    void start_wait(Handler handler, T value) {
      auto& st = *state_;
      SendWaiter waiter(detail::tracked_executor(handler, st.executor), std::move(handler));
      // The type-erased handler forwards the caller's cancellation to a slot of its own.
      auto slot = waiter.handler.get_cancellation_slot();
      std::optional<ReceiveWaiter> wake;
      {
        std::lock_guard lock(st.mutex);
        // The situation may have changed since try_fast looked.
        if (st.receiver_gone) {
          std::move(waiter).complete(Status(fail(kChannelClosed)));
          return;
        }
        if (st.receiver) {
          wake = std::move(st.receiver);
          st.receiver.reset();
        } else if (st.queue.size() < st.capacity) {
          st.queue.push_back(std::move(value));
          std::move(waiter).complete(Status{});
          return;
        } else {
          waiter.id = st.next_id++;
          waiter.value.emplace(std::move(value));
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state_), id = waiter.id](asio::cancellation_type type) {
              cancel_send(weak, id, type);
            });
          }
          st.senders.push_back(std::move(waiter));
          return;
        }
      }
      std::move(*wake).complete(Result<T>(std::move(value)));
      std::move(waiter).complete(Status{});
    }

    static void cancel_send(const std::weak_ptr<State>& weak, std::uint64_t id, asio::cancellation_type type) {
      auto st = weak.lock();
      if (!st || !detail::is_cancel(type)) return;
      std::optional<SendWaiter> found;
      {
        std::lock_guard lock(st->mutex);
        for (auto it = st->senders.begin(); it != st->senders.end(); ++it) {
          if (it->id == id) {
            found = std::move(*it);
            st->senders.erase(it);
            break;
          }
        }
      }
      if (found) std::move(*found).complete(Status(fail(kChannelCancelled)));
    }

    void release(bool here = false) {
      if (!state_) return;
      std::optional<ReceiveWaiter> wake;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->sender_count == 0) {
          state_->senders_gone = true;
          // A waiting receiver means the queue is empty: nothing more will come.
          if (state_->receiver) {
            wake = std::move(state_->receiver);
            state_->receiver.reset();
          }
        }
      }
      state_.reset();
      if (wake) std::move(*wake).complete(Result<T>(fail(kChannelClosed)), here);
    }

    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value in queue order, or "closed" once every sender is gone and everything queued
    // before has been received.
    asio::awaitable<Result<T>> receive() {
      if (!state_) co_return fail(kChannelClosed);
      if (auto got = try_receive()) co_return std::move(*got);
      co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result<T>)>(
          [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
    }

    // The next value if one is queued; "closed" when none will come; nullopt when one may come.
    std::optional<Result<T>> try_receive() {
      if (!state_) return Result<T>(fail(kChannelClosed));
      std::vector<SendWaiter> admitted;
      std::optional<Result<T>> out;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          out.emplace(std::move(state_->queue.front()));
          state_->queue.pop_front();
          state_->admit_waiting_sender(admitted);
        } else if (state_->senders_gone) {
          out.emplace(fail(kChannelClosed));
        }
      }
      finish_sends(admitted, Status{});
      return out;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}

    template <class Handler>
    void start_wait(Handler handler) {
      auto& st = *state_;
      ReceiveWaiter waiter(detail::tracked_executor(handler, st.executor), std::move(handler));
      // The type-erased handler forwards the caller's cancellation to a slot of its own.
      auto slot = waiter.handler.get_cancellation_slot();
      std::vector<SendWaiter> admitted;
      std::optional<Result<T>> now;
      {
        std::lock_guard lock(st.mutex);
        if (!st.queue.empty()) {
          now.emplace(std::move(st.queue.front()));
          st.queue.pop_front();
          st.admit_waiting_sender(admitted);
        } else if (st.senders_gone) {
          now.emplace(fail(kChannelClosed));
        } else {
          waiter.id = st.next_id++;
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state_), id = waiter.id](asio::cancellation_type type) {
              cancel_receive(weak, id, type);
            });
          }
          st.receiver.emplace(std::move(waiter));
          return;
        }
      }
      finish_sends(admitted, Status{});
      std::move(waiter).complete(std::move(*now));
    }

    static void cancel_receive(const std::weak_ptr<State>& weak, std::uint64_t id, asio::cancellation_type type) {
      auto st = weak.lock();
      if (!st || !detail::is_cancel(type)) return;
      std::optional<ReceiveWaiter> found;
      {
        std::lock_guard lock(st->mutex);
        if (st->receiver && st->receiver->id == id) {
          found = std::move(st->receiver);
          st->receiver.reset();
        }
      }
      if (found) std::move(*found).complete(Result<T>(fail(kChannelCancelled)));
    }

    void release() {
      if (!state_) return;
      std::deque<T> dropped;
      std::deque<SendWaiter> refused;
      {
        std::lock_guard lock(state_->mutex);
        state_->receiver_gone = true;
        dropped.swap(state_->queue);
        refused.swap(state_->senders);
      }
      // Values are destroyed outside the lock: they may hold senders of this very channel.
      dropped.clear();
      for (auto& w : refused) {
        w.value.reset();
        std::move(w).complete(Status(fail(kChannelClosed)));
      }
      state_.reset();
    }

    std::shared_ptr<State> state_;
  };

  // A channel holding at most `capacity` queued values (at least 1). `ex` serves only handlers
  // that bring no executor of their own.
  static std::pair<Sender, Receiver> create(asio::any_io_executor ex, std::size_t capacity) {
    auto state = std::make_shared<State>(std::move(ex), capacity == 0 ? 1 : capacity);
    return {Sender(state), Receiver(state)};
  }
};

}  // namespace base
