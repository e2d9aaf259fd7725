// A one-shot reply: one value travels once from a `OneShot<T>::Sender` to its `Receiver`.
//
// Every request that crosses a thread carries one (a service command, an instance request, a relay
// to the desktop connection). The side holding the sender may give up without answering, for
// instance when the thread that held it ends; the receiver must then learn that no answer will
// come instead of waiting forever, so a sender destroyed without sending makes receive() yield the
// error "closed". It is a base::Channel of capacity 1 with exactly one sender.
//
// Thread safety: the sender and the receiver may live on different threads; each side is used by
// one thread at a time. send() never waits; receive() resumes on the awaiting coroutine's executor
// and may be cancelled ("cancelled"), after which it can be awaited again.
#pragma once

#include <utility>

#include "base/channel.h"

namespace base {

template <class T>
class OneShot {
 public:
  class Sender {
   public:
    Sender() = default;
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Hands the value over. False when the receiver is already gone (the value is dropped) or this
    // sender was used before.
    bool send(T value) {
      auto inner = std::move(inner_);
      return inner.try_send(std::move(value));
    }

    explicit operator bool() const { return static_cast<bool>(inner_); }

   private:
    friend class OneShot;
    explicit Sender(typename Channel<T>::Sender inner) : inner_(std::move(inner)) {}
    typename Channel<T>::Sender inner_;
  };

  class Receiver {
   public:
    Receiver() = default;

    // The value, or "closed" when the sender went away without sending (or it was received before).
    asio::awaitable<Result<T>> receive() { return inner_.receive(); }

   private:
    friend class OneShot;
    explicit Receiver(typename Channel<T>::Receiver inner) : inner_(std::move(inner)) {}
    typename Channel<T>::Receiver inner_;
  };

  static std::pair<Sender, Receiver> create(asio::any_io_executor ex) {
    auto [tx, rx] = Channel<T>::create(std::move(ex), 1);
    return {Sender(std::move(tx)), Receiver(std::move(rx))};
  }
};

}  // namespace base
