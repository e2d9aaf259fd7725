#include "quarn/framework/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace framework {

namespace asio = boost::asio;

struct Runtime::Impl {
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  asio::thread_pool blocking;
  std::vector<std::thread> workers;

  explicit Impl(unsigned blocking_threads) : blocking(blocking_threads) {}
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : impl_(std::make_shared<Impl>(blocking_threads)) {
  impl_->guard.emplace(asio::make_work_guard(impl_->io));
  // Each worker holds the state it runs on: a worker that stops the runtime from inside a handler
  // is detached, not joined, and must not find the io_context gone when the handler returns.
  for (unsigned i = 0; i < worker_threads; ++i)
    impl_->workers.emplace_back([impl = impl_] { impl->io.run(); });
}

Runtime::~Runtime() { stop(true); }

asio::io_context& Runtime::io() { return impl_->io; }
asio::thread_pool& Runtime::blocking_pool() { return impl_->blocking; }

void Runtime::spawn_blocking(std::function<void()> fn) { asio::post(impl_->blocking, std::move(fn)); }

void Runtime::stop(bool join) {
  impl_->guard.reset();
  impl_->io.stop();
  impl_->blocking.stop();
  for (auto& t : impl_->workers) {
    if (!t.joinable()) continue;
    if (join && t.get_id() != std::this_thread::get_id())
      t.join();
    else
      t.detach();
  }
  impl_->workers.clear();
  if (join) impl_->blocking.join();
}

}  // namespace framework
