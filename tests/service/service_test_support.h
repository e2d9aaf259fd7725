// Shared pieces of the agent service integration tests: a host that records events, a private
// home folder, and running one service request to its reply from the test's thread.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "quarn/service/quarn_service.h"
#include "quarn/service/tests/test_host.h"

namespace quarn::service::testing {

// A temporary folder that stands in for the user's home while a test runs.
class TempHome {
 public:
  TempHome() {
    char pattern[] = "/tmp/quarn-service-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    std::filesystem::create_directories(dir / "home");
    if (const char* old = std::getenv("HOME")) old_ = old;
    ::setenv("HOME", (dir / "home").c_str(), 1);
  }
  ~TempHome() {
    if (old_) ::setenv("HOME", old_->c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path home() const { return dir / "home"; }
  std::filesystem::path dir;

 private:
  std::optional<std::string> old_;
};

// One request to the service, awaited on a private io_context of the calling thread.
template <class Cmd>
base::Result<typename Cmd::Value> call(QuarnService& service, Cmd command) {
  boost::asio::io_context io;
  std::optional<base::Result<typename Cmd::Value>> out;
  boost::asio::co_spawn(io, service.request(std::move(command)),
                        [&](std::exception_ptr e, base::Result<typename Cmd::Value> r) {
                          if (e) std::rethrow_exception(e);
                          out.emplace(std::move(r));
                        });
  io.run();
  return std::move(*out);
}

// Waits (in steps, up to a generous bound) until `done` holds; false if it never did.
template <class F>
bool eventually(F done, std::chrono::seconds bound = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

inline bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace quarn::service::testing
