#include "platform/captured_run.h"

#include "platform/tests/held_process.h"

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using quarn_platform::CapturedRun;
using quarn_platform::ProcessSpec;
using quarn_test::all_gone_within;
using quarn_test::Held;
using quarn_test::kill_survivors;

ProcessSpec sh(std::string script) {
  ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", std::move(script)};
  spec.env = quarn_platform::current_environment();
  return spec;
}

// Alive and not a zombie waiting for its parent.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

struct Case {
  const char* label;
  std::string script;
  std::size_t out_size;
  std::size_t err_size;
  int code;
};

TEST(CapturedRun, ReadsBothStreamsWhateverOrderTheyFillIn) {
  const Case cases[] = {
      {"nothing at all", "true", 0, 0, 0},
      {"exit code kept", "printf abc; printf de >&2; exit 7", 3, 2, 7},
      // Each far beyond a pipe's buffer, standard error first: reading one stream to its end before
      // the other would leave the program blocked on the second.
      {"standard error fills first", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero", 2000000, 3000000, 0},
      {"interleaved", "for i in 1 2 3 4 5 6 7 8; do head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; done",
       2400000, 2400000, 0},
  };
  for (const auto& c : cases) {
    auto run = quarn_platform::run_captured(sh(c.script), 60s);
    ASSERT_TRUE(run) << c.label << ": " << run.error().message;
    EXPECT_FALSE(run->timed_out) << c.label;
    EXPECT_EQ(run->out.size(), c.out_size) << c.label;
    EXPECT_EQ(run->err.size(), c.err_size) << c.label;
    EXPECT_EQ(run->status.code, c.code) << c.label;
  }
}

TEST(CapturedRun, TheTimeLimitKillsTheWholeGroup) {
  // The background child keeps both pipes open; it is killed with its parent.
  auto run = quarn_platform::run_captured(sh("sleep 300 & echo $!; wait"), 500ms);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->status.signal, SIGKILL);
  // Held before it is checked: should the kill have missed it, it is ended through its pidfd.
  const Held background(std::stoi(run->out));
  const bool gone = !background.held() || all_gone_within({&background}, 10s);
  EXPECT_TRUE(gone) << "pid " << background.pid();
  if (!gone) kill_survivors({&background});

  // Closing the pipes is not the end: a program that runs on is held to the limit too.
  auto quiet = quarn_platform::run_captured(sh("exec >&- 2>&-; sleep 300"), 300ms);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(quiet->timed_out);
}

TEST(CapturedRun, WhatTheProgramLeftInTheBackgroundLivesOnWhenAsked) {
  struct Case {
    const char* label;
    std::string script;
  };
  // Each prints the pid of a child it leaves running for a few seconds, which holds the pipes open
  // or not. The children end on their own; one still there long after is ended through its pidfd.
  const Case cases[] = {
      {"the child holds both pipes", "sleep 3 & echo $!"},
      {"the child holds neither", "sleep 3 >/dev/null 2>&1 & echo $!"},
  };
  std::vector<std::unique_ptr<Held>> left;
  for (const auto& c : cases) {
    auto run = quarn_platform::run_captured(sh(c.script), 60s, quarn_platform::kCaptureCap,
                                            quarn_platform::Background::left);
    ASSERT_TRUE(run) << c.label << ": " << run.error().message;
    EXPECT_FALSE(run->timed_out) << c.label;
    EXPECT_EQ(run->status.code, 0) << c.label;
    ASSERT_FALSE(run->out.empty()) << c.label;
    left.push_back(std::make_unique<Held>(std::stoi(run->out)));
    // The job is closed and reaped by now; the child is still there.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(left.back()->held() && running(left.back()->pid())) << c.label;
  }
  std::vector<const Held*> children;
  for (const auto& h : left) children.push_back(h.get());
  const bool ended = all_gone_within(children, 60s);
  EXPECT_TRUE(ended) << "a child left in the background did not end";
  if (!ended) kill_survivors(children);
}

TEST(CapturedRun, OutputBeyondTheCapEndsTheProgram) {
  auto run = quarn_platform::run_captured(sh("exec cat /dev/zero"), 60s, 1 << 20);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->too_large);
  EXPECT_FALSE(run->timed_out);
  // Killed, or ended by the closed pipe just before the kill reached it.
  EXPECT_TRUE(run->status.signal == SIGKILL || run->status.signal == SIGPIPE);

  ProcessSpec missing;
  missing.program = "/no/such/program";
  auto failed = quarn_platform::run_captured(missing, 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "execve: No such file or directory");
}

}  // namespace
