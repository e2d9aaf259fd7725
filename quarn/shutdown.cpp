/*
 * Runs the clean-up by one of two routes: a coroutine started by the close of the last window, or
 * a blocking fallback on the exit event. An atomic flag lets one caller through, and a count of
 * sequences under way tells the exit how long to wait. The flag is set when a sequence begins, not
 * when it ends, so the fallback has to wait on the count before it reads the flag.
 */
#include "quarn/shutdown.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "quarn/framework/log.h"
#include "quarn/logging.h"

namespace quarn {

namespace asio = boost::asio;
namespace log = framework::log;
using namespace std::chrono_literals;

std::atomic<bool>& cleanup_flag() {
  static std::atomic<bool> flag{false};
  return flag;
}

namespace {

// The clean-up sequences under way. The page of the last window destroys it while the sequence
// still runs (its close handling ends with that), which ends the run loop; the exit then waits
// for the sequence, so that the service is still shut down before the process ends.
struct RunningSequences {
  std::mutex mutex;
  std::condition_variable ended;
  // A count rather than a bool, because marks overlap: the close handler's mark and the sequence's
  // own make 2 for a single clean-up.
  int count = 0;
};

RunningSequences& running_sequences() {
  static RunningSequences r;
  return r;
}

// Keeps the count raised for as long as it lives. Copying is deleted because a copy would lower
// the count without having raised it.
class SequenceMark {
 public:
  SequenceMark() {
    std::lock_guard lock(running_sequences().mutex);
    ++running_sequences().count;
  }
  ~SequenceMark() {
    {
      // The inner scope releases the mutex before the notification, so a woken waiter does not
      // block on it at once.
      std::lock_guard lock(running_sequences().mutex);
      --running_sequences().count;
    }
    running_sequences().ended.notify_all();
  }
  SequenceMark(const SequenceMark&) = delete;
  SequenceMark& operator=(const SequenceMark&) = delete;
};

// Suspends only the coroutine; the thread stays free to run other work on the same executor.
asio::awaitable<void> wait_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

class AppCleanupTarget final : public CleanupTarget {
 public:
  explicit AppCleanupTarget(framework::AppHandle app) : app_(std::move(app)) {}
  bool has_main_window() override { return app_->window_exists("main"); }
  base::Status emit_save_request() override { return app_->emit("save-last-project-request", nullptr); }
  bool shutdown_service() override {
    auto service = app_->try_state<ServiceShutdown>();
    // An empty function counts as no service, since calling it would throw.
    if (!service || !service->shutdown) return false;
    service->shutdown();
    return true;
  }
  void exit(int code) override { app_->exit(code); }

 private:
  framework::AppHandle app_;
};

}  // namespace

asio::awaitable<bool> run_cleanup_sequence(std::atomic<bool>& flag, CleanupTarget& target) {
  // The exchange reads and sets in one step, so of two simultaneous callers exactly one sees false
  // and goes on.
  if (flag.exchange(true, std::memory_order_seq_cst)) {
    log::debug(kLibTarget, "[CLEANUP] Cleanup already initiated, skipping duplicate cleanup");
    co_return false;
  }
  // Lives in the coroutine frame, so the count also falls when the sequence ends by an exception.
  const SequenceMark mark;
  log::info(kLibTarget, "[CLEANUP] Starting cleanup sequence...");
  if (target.has_main_window()) {
    log::info(kLibTarget, "[CLEANUP] Emitting save-last-project-request to frontend");
    if (auto s = target.emit_save_request(); !s)
      log::warn(kLibTarget, "[CLEANUP] Failed to emit save-last-project-request: {}", s.error().message);
  }
  // A fixed pause, not an acknowledgement: the shutdown follows whether or not the page has saved.
  co_await wait_for(200ms);
  log::info(kLibTarget, "[CLEANUP] Frontend save wait completed");
  log::info(kLibTarget, "[CLEANUP] Shutting down quarn-acp service...");
  if (target.shutdown_service())
    log::info(kLibTarget, "[CLEANUP] Service shutdown called");
  else
    log::warn(kLibTarget, "[CLEANUP] Service not found in app state");
  co_await wait_for(100ms);
  log::info(kLibTarget, "[CLEANUP] Cleanup sequence complete");
  co_return true;
}

// The task owns the target by shared pointer because the sequence it awaits holds only a reference
// across its suspensions. The flag has to outlive the task too.
asio::awaitable<void> close_cleanup_task(std::atomic<bool>& flag, std::shared_ptr<CleanupTarget> target) {
  // Awaited into a variable: g++ 12 miscompiles a co_await inside an if condition.
  const bool ran = co_await run_cleanup_sequence(flag, *target);
  if (ran) target->exit(0);
}

std::shared_ptr<CleanupTarget> app_cleanup_target(framework::AppHandle app) {
  return std::make_shared<AppCleanupTarget>(std::move(app));
}

void attach_close_handler(framework::App& app, framework::Window& window) {
  std::weak_ptr<framework::App> weak = app.handle();
  const std::string label = window.label();
  window.on_event([weak, label](framework::WindowEvent& e) {
    if (e.kind() != framework::WindowEventKind::CloseRequested) return;
    auto a = weak.lock();
    if (!a) return;
    log::info(kLibTarget, "[CLEANUP] 🪟 Window '{}' close requested", label);
    // The closing window is still counted: with two open, the first close gives 2 and passes, the
    // next gives 1 and starts the clean-up.
    const std::size_t count = a->windows().size();
    log::info(kLibTarget, "[CLEANUP] Current window count: {}", count);
    if (count < 2) {
      log::info(kLibTarget, "[CLEANUP] Last window closing - performing cleanup and exiting");
      e.prevent_close();
      // Counted as under way from here, not only once the task first runs: the page may destroy
      // the window, and so end the run loop, before the runtime has started the task.
      auto mark = std::make_shared<SequenceMark>();
      // The completion handler exists to own a copy of the mark, so the count falls only once the
      // whole task has ended, including its call to exit.
      asio::co_spawn(a->runtime().io(), close_cleanup_task(cleanup_flag(), app_cleanup_target(a)),
                     [mark](const std::exception_ptr&) {});
      return;
    }
    log::info(kLibTarget, "[CLEANUP] Other windows open ({}) - allowing window '{}' to close", count - 1, label);
  });
}

void on_run_event_exit(framework::App& app, const framework::RunEvent& event) {
  using Kind = framework::RunEvent::Kind;
  std::atomic<bool>& flag = cleanup_flag();
  if (event.kind == Kind::ExitRequested) {
    log::info(kLibTarget, "[CLEANUP] 🟡 ExitRequested event triggered");
    if (flag.load())
      log::info(kLibTarget, "[CLEANUP] Cleanup already completed by another handler, allowing exit");
    else
      log::info(kLibTarget, "[CLEANUP] No prior cleanup detected, allowing Exit handler to run as fallback");
    return;
  }
  if (event.kind != Kind::Exit) return;
  log::info(kLibTarget, "[CLEANUP] 🔴 RunEvent::Exit - App is exiting NOW");
  auto target = app_cleanup_target(app.handle());
  run_exit_fallback(flag, *target);
  log::info(kLibTarget, "[CLEANUP] Exit handler complete");
}

void run_exit_fallback(std::atomic<bool>& flag, CleanupTarget& target) {
  {
    std::unique_lock lock(running_sequences().mutex);
    if (running_sequences().count > 0) log::info(kLibTarget, "[CLEANUP] Waiting for the running cleanup sequence");
    // The predicate is tested first, so with nothing under way this returns at once. The mutex is
    // released during the wait, which lets a mark lower the count. After the time limit the code
    // goes on regardless.
    running_sequences().ended.wait_for(lock, kRunningSequenceWait, [] { return running_sequences().count == 0; });
  }
  if (flag.load()) {
    log::info(kLibTarget, "[CLEANUP] Cleanup already completed by another handler");
    return;
  }
  log::warn(kLibTarget, "[CLEANUP] ⚠️ Exit handler is performing fallback cleanup (other handlers didn't run)");
  // Exchanged again because another caller may take the flag after the check above; the service is
  // shut down only by the one that took it.
  if (!flag.exchange(true) && target.shutdown_service()) {
    log::info(kLibTarget, "[CLEANUP] Service shutdown called in Exit handler");
  }
  std::this_thread::sleep_for(100ms);
}

}  // namespace quarn
