// The framework's asynchronous runtime: one io_context run by a few worker threads, for the
// tasks (coroutines) that commands and start-up spawn, plus a pool for blocking work (file I/O,
// child processes) that must not hold a runtime thread or the GTK main thread.
//
// Thread safety: every member may be called from any thread. A Runtime stopped or destroyed on one
// of its own worker threads leaves that thread to finish its handler; the io_context lives until
// the thread has left it. (The App is never destroyed on a runtime thread; see app.h.)
#pragma once

#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace framework {

class Runtime {
 public:
  explicit Runtime(unsigned worker_threads = 4, unsigned blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io();
  boost::asio::thread_pool& blocking_pool();
  // Runs `fn` on the blocking pool.
  void spawn_blocking(std::function<void()> fn);
  // Stops the workers; pending tasks are dropped. Joins the threads when `join`.
  void stop(bool join);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;  // shared with the worker threads
};

}  // namespace framework
