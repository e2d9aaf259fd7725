#include "quarn/shutdown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

// Records what the clean-up did, in order, and when.
class Recorder final : public CleanupTarget {
 public:
  bool main_window = true;
  bool service = true;
  std::vector<std::string> steps;
  std::vector<Clock::time_point> times;
  bool has_main_window() override { return main_window; }
  base::Status emit_save_request() override {
    step("save-last-project-request");
    return {};
  }
  bool shutdown_service() override {
    step("shutdown");
    return service;
  }
  void exit(int code) override { step("exit " + std::to_string(code)); }
  std::mutex& mutex() { return mutex_; }

 private:
  void step(std::string what) {
    std::lock_guard lock(mutex_);
    steps.push_back(std::move(what));
    times.push_back(Clock::now());
  }
  std::mutex mutex_;
};

TEST(Cleanup, TheLastWindowsCloseSavesShutsDownAndExitsZero) {
  asio::io_context io;
  std::atomic<bool> flag{false};
  auto r = std::make_shared<Recorder>();
  asio::co_spawn(io, close_cleanup_task(flag, r), asio::detached);
  io.run();
  EXPECT_EQ(r->steps, (std::vector<std::string>{"save-last-project-request", "shutdown", "exit 0"}));
  EXPECT_TRUE(flag.load());
}

TEST(Cleanup, ASecondCloseDuringTheCleanUpNeitherRepeatsNorCutsItShort) {
  asio::io_context io;
  std::atomic<bool> flag{false};
  auto r = std::make_shared<Recorder>();
  asio::co_spawn(io, close_cleanup_task(flag, r), asio::detached);
  // The second close arrives while the first sequence waits for the page.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::use_awaitable);
        r->steps.push_back("second close");
        co_await close_cleanup_task(flag, r);
      },
      asio::detached);
  io.run();
  EXPECT_EQ(r->steps,
            (std::vector<std::string>{"save-last-project-request", "second close", "shutdown", "exit 0"}));
}

TEST(Cleanup, WithoutMainOrServiceTheWaitsAndTheExitStillHappen) {
  asio::io_context io;
  std::atomic<bool> flag{false};
  auto r = std::make_shared<Recorder>();
  r->main_window = false;
  r->service = false;
  const auto start = Clock::now();
  asio::co_spawn(io, close_cleanup_task(flag, r), asio::detached);
  io.run();
  // No save request without the window; the shutdown step is tried and the exit follows.
  ASSERT_EQ(r->steps, (std::vector<std::string>{"shutdown", "exit 0"}));
  EXPECT_TRUE(flag.load());
  // The 200 ms for the page come before the shutdown step and the 100 ms after it (a timer never
  // fires early, so these are bounds, not speeds).
  EXPECT_GE(r->times[0] - start, std::chrono::milliseconds(200));
  EXPECT_GE(r->times[1] - r->times[0], std::chrono::milliseconds(100));
}

TEST(ExitFallback, ShutsTheServiceDownOnlyWhenNoCleanUpRan) {
  struct Case {
    const char* name;
    bool flag_before;
    bool service;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"no clean-up ran", false, true, {"shutdown"}},
      {"no clean-up ran and no service", false, false, {"shutdown"}},
      {"the close handler's clean-up ran", true, true, {}},
  };
  for (const auto& c : cases) {
    std::atomic<bool> flag{c.flag_before};
    Recorder r;
    r.service = c.service;
    run_exit_fallback(flag, r);
    EXPECT_EQ(r.steps, c.steps) << c.name;
    EXPECT_TRUE(flag.load()) << c.name;
  }
}

// The page of the last window destroys it while the close's clean-up runs, so the run loop ends
// under the sequence: the exit waits for it, and the service is shut down before the exit ends.
TEST(ExitFallback, WaitsForACleanUpUnderWay) {
  std::atomic<bool> flag{false};
  auto r = std::make_shared<Recorder>();
  asio::io_context io;
  asio::co_spawn(io, close_cleanup_task(flag, r), asio::detached);
  std::thread runner([&io] { io.run(); });
  // The sequence has begun once it asked the page to save.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(r->mutex());
      if (!r->steps.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  run_exit_fallback(flag, *r);
  std::vector<std::string> at_exit;
  {
    std::lock_guard lock(r->mutex());
    at_exit = r->steps;
  }
  runner.join();
  // (Its own exit may come before or after the fallback returns.)
  ASSERT_GE(at_exit.size(), 2U);
  EXPECT_EQ(at_exit[1], "shutdown");
  EXPECT_EQ(r->steps, (std::vector<std::string>{"save-last-project-request", "shutdown", "exit 0"}));
}

TEST(ExitFallback, AfterTheFallbackAClosesCleanUpDoesNotRunAgain) {
  std::atomic<bool> flag{false};
  auto r = std::make_shared<Recorder>();
  run_exit_fallback(flag, *r);
  asio::io_context io;
  asio::co_spawn(io, close_cleanup_task(flag, r), asio::detached);
  io.run();
  EXPECT_EQ(r->steps, (std::vector<std::string>{"shutdown"}));
  run_exit_fallback(flag, *r);
  EXPECT_EQ(r->steps, (std::vector<std::string>{"shutdown"}));
}

TEST(Cleanup, AFlagSetByAnotherPathSkipsTheSequence) {
  asio::io_context io;
  std::atomic<bool> flag{true};
  auto r = std::make_shared<Recorder>();
  asio::co_spawn(io, close_cleanup_task(flag, r), asio::detached);
  io.run();
  EXPECT_TRUE(r->steps.empty());
}

}  // namespace
}  // namespace quarn
