/*
 * Checks that work handed to a BlockingPool leaves the io_context's thread, that the awaiting
 * coroutine resumes back on that thread, and that void results and exceptions come through
 * co_await. Each test spawns one coroutine and drives it with io.run() on the test's own thread,
 * so the locals it captures by reference are read after run() has returned.
 */
#include "base/blocking_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/error.h"

namespace base {
namespace {

using boost::asio::awaitable;

TEST(BlockingPool, RunsOnAPoolThreadAndResumesOnTheCaller) {
  boost::asio::io_context io;
  BlockingPool pool(2);
  const auto io_thread = std::this_thread::get_id();
  std::thread::id worker;
  std::thread::id resumed;
  // Starts as an error, so a run() that returned before the coroutine stored an answer would fail
  // the has_value() assertion below.
  Result<std::string> got = fail("not run");
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    got = co_await pool.run([&]() -> Result<std::string> {
      worker = std::this_thread::get_id();
      return std::string("done");
    });
    resumed = std::this_thread::get_id();
  }, boost::asio::detached);
  io.run();  // must not return before the pool's answer: the run keeps the io_context busy
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "done");
  EXPECT_NE(worker, io_thread);
  EXPECT_EQ(resumed, io_thread);
}

TEST(BlockingPool, VoidFunctionsAndExceptions) {
  boost::asio::io_context io;
  BlockingPool pool(1);
  bool ran = false;
  std::string caught;
  boost::asio::co_spawn(io, [&]() -> awaitable<void> {
    co_await pool.run([&] { ran = true; });
    try {
      // The explicit int return type matters: the body only throws, so a deduced type would be
      // void and repeat the case above.
      co_await pool.run([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(caught, "boom");
}

}  // namespace
}  // namespace base
