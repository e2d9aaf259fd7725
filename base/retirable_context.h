// An io_context for a thread that ends while its coroutines may still be parked elsewhere.
//
// A worker thread runs one io_context and stops it when its main task is done. A coroutine of that
// thread can still be suspended in a channel that another thread holds (a relay waiting for an
// answer from the desktop connection, say): its waiter keeps the thread's executor and will post the
// coroutine back to it when the value comes or the channel closes. A plain io_context therefore
// cannot be destroyed when the thread ends, and keeping every one alive costs memory and the
// reactor's descriptors for each thread that ever ran.
//
// Here the executor shares ownership of its context. After `retire()` the context runs nothing
// more: the handlers and operations queued in it are destroyed at once, and whatever is handed to
// it later is destroyed instead of queued. The context itself goes when the last executor copy does,
// that is when the last parked waiter has been woken or dropped.
//
// Thread safety: `retire()` once, by the thread that ran the context, after run() has returned.
// Executors may be copied, used and dropped on any thread.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

namespace base {

namespace asio = boost::asio;

class RetirableContext : public asio::io_context {
 public:
  RetirableContext() : asio::io_context(1) {}

  bool retired() const noexcept { return retired_.load(std::memory_order_acquire); }

  void retire() {
    retired_.store(true, std::memory_order_release);
    shutdown();
  }

 private:
  std::atomic<bool> retired_{false};
};

template <class Inner>
class RetirableExecutor {
 public:
  RetirableExecutor(std::shared_ptr<RetirableContext> context, Inner inner) noexcept
      : context_(std::move(context)), inner_(std::move(inner)) {}

  template <class Property>
  auto query(const Property& p) const noexcept(noexcept(asio::query(std::declval<const Inner&>(), p)))
      -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> RetirableExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {context_, asio::require(inner_, p)};
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> RetirableExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {context_, asio::prefer(inner_, p)};
  }

  template <class Function>
  void execute(Function&& f) const {
    if (context_->retired()) return;  // f, and the coroutine it would resume, is destroyed here
    inner_.execute(std::forward<Function>(f));
  }

  friend bool operator==(const RetirableExecutor& a, const RetirableExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const RetirableExecutor& a, const RetirableExecutor& b) noexcept { return !(a == b); }

 private:
  std::shared_ptr<RetirableContext> context_;
  Inner inner_;
};

inline RetirableExecutor<asio::io_context::executor_type> retirable_executor(
    const std::shared_ptr<RetirableContext>& context) {
  return {context, context->get_executor()};
}

}  // namespace base
