// Window close and shutdown. When the last window is about to close, it stays open while the
// clean-up runs: the page is asked to save its last project ("save-last-project-request"), 200 ms
// later the agent service is shut down, 100 ms later the program exits with code 0. The exit
// event repeats the service shutdown as a fallback when the program ends any other way. One
// process-wide flag makes the clean-up happen once.
//
// A close request that arrives while the clean-up runs does not end the program early: its own
// sequence finds the flag set and returns, and the exit is left to the sequence that runs.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "quarn/framework/app.h"

namespace boost::asio {
template <class T, class Executor>
class awaitable;
class any_io_executor;
}  // namespace boost::asio

namespace quarn {

// Set once, never cleared; sequentially consistent exchanges decide who cleans up.
std::atomic<bool>& cleanup_flag();

// What the clean-up touches, so that tests can stand in for the application.
class CleanupTarget {
 public:
  virtual ~CleanupTarget() = default;
  virtual bool has_main_window() = 0;
  virtual base::Status emit_save_request() = 0;
  // Calls the agent service's shutdown; false when no service is registered.
  virtual bool shutdown_service() = 0;
  virtual void exit(int code) = 0;
};

// The agent service's shutdown, registered as managed state by the agent service.
struct ServiceShutdown {
  std::function<void()> shutdown;
};

// True when this call ran the sequence; false when a clean-up had started already.
boost::asio::awaitable<bool, boost::asio::any_io_executor> run_cleanup_sequence(std::atomic<bool>& flag,
                                                                                CleanupTarget& target);
// The clean-up task of a close handler: the sequence, then exit code 0 if it ran.
boost::asio::awaitable<void, boost::asio::any_io_executor> close_cleanup_task(std::atomic<bool>& flag,
                                                                              std::shared_ptr<CleanupTarget> target);

// The clean-up target of the running application.
std::shared_ptr<CleanupTarget> app_cleanup_target(framework::AppHandle app);

// Puts the close handler on `window`; used at set-up for "main" and later for other windows.
void attach_close_handler(framework::App& app, framework::Window& window);

// How long the exit waits for a clean-up sequence still under way (its own waits are 300 ms).
inline constexpr std::chrono::milliseconds kRunningSequenceWait{3000};

// The exit event's fallback: first waits (at most kRunningSequenceWait) for a clean-up sequence
// under way, as when the page destroyed the last window while it ran; then, when no clean-up has
// run (the flag is clear), takes the flag, shuts the agent service down and waits 100 ms;
// otherwise does nothing. Blocking.
void run_exit_fallback(std::atomic<bool>& flag, CleanupTarget& target);

// The run-event handler: logs exit requests, and on the final exit runs the fallback.
void on_run_event_exit(framework::App& app, const framework::RunEvent& event);

}  // namespace quarn
