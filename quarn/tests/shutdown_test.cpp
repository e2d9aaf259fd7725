#include "quarn/shutdown.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <vector>

namespace quarn {
namespace {

namespace asio = boost::asio;

// Records what the clean-up did, in order.
class Recorder final : public CleanupTarget {
 public:
  bool main_window = true;
  bool service = true;
  std::vector<std::string> steps;
  bool has_main_window() override { return main_window; }
  base::Status emit_save_request() override {
    steps.push_back("save-last-project-request");
    return {};
  }
  bool shutdown_service() override {
    steps.push_back("shutdown");
    return service;
  }
  void exit(int code) override { steps.push_back("exit " + std::to_string(code)); }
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
  bool ran = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { ran = co_await run_cleanup_sequence(flag, *r); }, asio::detached);
  io.run();
  EXPECT_TRUE(ran);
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
