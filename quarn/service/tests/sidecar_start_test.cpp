// The start of the sidecar process: a fork the system refuses for want of resources is tried
// again, a little later; any other failure is final.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "quarn/service/quarn_service.h"
#include "quarn/service/tests/test_host.h"

using namespace quarn::service;
using quarn::service::testing::run_to_end;

TEST(SidecarStart, OnlyARefusalForWantOfResourcesIsTriedAgain) {
  struct Case {
    const char* name;
    std::vector<int> failures;  // errno of each failing try; then the real start, when tries remain
    int tries;
    int final_error;  // 0: started
  };
  const Case cases[] = {
      {"started at once", {}, 1, 0},
      {"two refusals, then started", {EAGAIN, EAGAIN}, 3, 0},
      {"refused every time", {EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN, EAGAIN}, kSidecarSpawnAttempts, EAGAIN},
      {"no such program", {ENOENT}, 1, ENOENT},
      {"refused, then no such program", {EAGAIN, ENOENT}, 2, ENOENT},
  };
  constexpr auto kPause = std::chrono::milliseconds(5);
  for (const auto& c : cases) {
    std::vector<std::chrono::steady_clock::time_point> tries;
    quarn_platform::ChildPipes pipes;
    std::function<SidecarStart()> start = [&]() -> SidecarStart {
      const auto n = tries.size();
      tries.push_back(std::chrono::steady_clock::now());
      if (n < c.failures.size()) return std::unexpected(quarn_platform::SpawnFailure{"fork", c.failures[n]});
      quarn_platform::ProcessSpec spec;
      spec.program = "/bin/true";
      return quarn_platform::ProcessJob::start(spec, pipes);
    };
    boost::asio::io_context io;
    auto job = run_to_end(io, start_sidecar_with_retries(start, kPause));
    EXPECT_EQ(static_cast<int>(tries.size()), c.tries) << c.name;
    EXPECT_EQ(job ? 0 : job.error().os_error, c.final_error) << c.name;
    for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], kPause) << c.name;
    if (job) {
      for (int fd : {pipes.stdin_fd, pipes.stdout_fd, pipes.stderr_fd}) ::close(fd);
    }
  }
}
