#include "platform/pty.h"

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Collects what a Pty reports and lets the test wait for the end.
struct PtyRun {
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  std::optional<platform::PtyExit> exit;
  int exits = 0;
  int calls = 0;
  // Each piece handed on, with when it came.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> pieces;

  platform::Pty::OnOutput on_output() {
    return [this](std::string_view s) {
      std::lock_guard l(mu);
      output.append(s);
      ++calls;
      pieces.emplace_back(std::chrono::steady_clock::now(), std::string(s));
      cv.notify_all();
    };
  }
  platform::Pty::OnExit on_exit() {
    return [this](platform::PtyExit e) {
      std::lock_guard l(mu);
      exit = e;
      ++exits;
      cv.notify_all();
    };
  }
  platform::PtyExit wait() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return exit.has_value(); });
    return *exit;
  }
  void wait_for_output(std::string_view needle) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return output.find(needle) != std::string::npos; });
  }
};

std::unique_ptr<platform::Pty> start(PtyRun& run, std::string script, platform::PtyOptions options = {}) {
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script)};
  auto pty = platform::Pty::spawn(options, run.on_output(), run.on_exit());
  EXPECT_TRUE(pty.has_value()) << pty.error().message;
  return pty ? std::move(*pty) : nullptr;
}

// Coalesced output: a burst goes out in far fewer pieces with every byte in order, and what is
// waiting goes out when its window ends even while the program writes nothing more (here it waits
// for input that comes only once its first line has arrived).
TEST(Pty, CoalescedOutputKeepsEveryByteAndHandsOnWhatWaits) {
  const std::string script = "seq 1 40000; read line; echo \"got $line\"";
  std::string expected;
  for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\r\n";
  int plain_calls = 0;
  for (const int window : {0, 30}) {
    SCOPED_TRACE(window);
    PtyRun run;
    platform::PtyOptions options;
    options.coalesce_ms = window;
    auto pty = start(run, script, options);
    ASSERT_TRUE(pty);
    run.wait_for_output("40000\r\n");
    ASSERT_TRUE(pty->write("go\n"));
    run.wait();
    std::lock_guard l(run.mu);
    ASSERT_GE(run.output.size(), expected.size());
    EXPECT_EQ(run.output.substr(0, expected.size()), expected);
    EXPECT_NE(run.output.find("got go"), std::string::npos);
    if (window == 0) plain_calls = run.calls;
    else EXPECT_LT(run.calls * 4, plain_calls) << run.calls << " pieces coalesced, " << plain_calls << " plain";
  }
}

// A long window: output that comes after a quiet window (here the answer to a line of input)
// goes out at once, long before the window ends; what follows it closely is grouped.
TEST(Pty, CoalescingHandsOnTheFirstReadAfterQuietAtOnce) {
  using Clock = std::chrono::steady_clock;
  const auto window = std::chrono::milliseconds(2000);
  PtyRun run;
  platform::PtyOptions options;
  options.coalesce_ms = static_cast<int>(window.count());
  auto pty = start(run, "stty -echo; echo ready; read a; echo \"got $a\"; seq 1 3000; read b", options);
  ASSERT_TRUE(pty);
  run.wait_for_output("ready\r\n");
  // Quiet for longer than the window.
  std::this_thread::sleep_for(window + std::chrono::milliseconds(300));
  const auto asked = Clock::now();
  ASSERT_TRUE(pty->write("x\n"));
  run.wait_for_output("3000\r\n");
  {
    std::lock_guard l(run.mu);
    std::size_t got = 0;
    while (got < run.pieces.size() && run.pieces[got].second.find("got x") == std::string::npos) ++got;
    ASSERT_LT(got, run.pieces.size());
    EXPECT_LT(run.pieces[got].first - asked, window / 2) << "the answer waited for the window";
    // The numbers right behind the answer came in one or two more pieces, not a piece per read.
    EXPECT_LE(run.pieces.size() - got, 3u);
  }
  ASSERT_TRUE(pty->write("y\n"));
  run.wait();
  std::string expected = "ready\r\ngot x\r\n";
  for (int i = 1; i <= 3000; ++i) expected += std::to_string(i) + "\r\n";
  std::lock_guard l(run.mu);
  EXPECT_EQ(run.output, expected);
}

struct EndCase {
  const char* script;
  std::optional<int> code;
  std::optional<int> signal;
  const char* output;  // as the terminal device delivers it (ONLCR turns \n into \r\n)
};

TEST(Pty, ReportsOutputAndTheRealWaitStatus) {
  const EndCase cases[] = {
      {R"(printf "a\nb\n"; exit 3)", 3, std::nullopt, "a\r\nb\r\n"},
      {"exit 0", 0, std::nullopt, ""},
      {"printf x; kill -9 $$", std::nullopt, SIGKILL, "x"},
      {"kill -TERM $$", std::nullopt, SIGTERM, ""},
      {"exec /nonexistent/program", 127, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    PtyRun run;
    auto pty = start(run, c.script);
    ASSERT_TRUE(pty);
    auto exit = run.wait();
    EXPECT_EQ(exit.exit_code, c.code);
    EXPECT_EQ(exit.signal, c.signal);
    EXPECT_FALSE(pty->running());
    if (c.output != nullptr) {
      EXPECT_EQ(run.output, c.output);
    }
    pty.reset();
    EXPECT_EQ(run.exits, 1);
  }
}

TEST(Pty, MissingProgramFailsInTheChildWithExitCode127) {
  PtyRun run;
  platform::PtyOptions options;
  options.program = "quarn-no-such-program-here";
  auto pty = platform::Pty::spawn(options, run.on_output(), run.on_exit());
  ASSERT_TRUE(pty.has_value());
  auto exit = run.wait();
  EXPECT_EQ(exit.exit_code, 127);
  EXPECT_NE(run.output.find("cannot run quarn-no-such-program-here"), std::string::npos) << run.output;
}

TEST(Pty, GivesSizeEnvironmentAndWorkingFolder) {
  auto dir = std::filesystem::temp_directory_path() / ("quarn-pty-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  PtyRun run;
  platform::PtyOptions options;
  options.size = {120, 100};
  options.cwd = dir;
  options.env = {{"QUARN_PTY_TEST", "v 1"}, {"HOME", "/nowhere"}};
  auto pty = start(run, R"X(stty size; printf '%s|%s|%s\n' "$QUARN_PTY_TEST" "$HOME" "$(pwd)")X", options);
  ASSERT_TRUE(pty);
  EXPECT_EQ(run.wait().exit_code, 0);
  EXPECT_EQ(run.output, "100 120\r\nv 1|/nowhere|" + dir.string() + "\r\n");
  std::filesystem::remove_all(dir);
}

TEST(Pty, ResizeReachesTheProgram) {
  PtyRun run;
  auto pty = start(run, "read _; stty size");
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->resize({33, 11}).has_value());
  ASSERT_TRUE(pty->write("\n").has_value());
  EXPECT_EQ(run.wait().exit_code, 0);
  EXPECT_NE(run.output.find("11 33\r\n"), std::string::npos) << run.output;
}

TEST(Pty, KillEndsTheWholeProcessGroup) {
  auto marker = std::filesystem::temp_directory_path() / ("quarn-pty-kill-" + std::to_string(::getpid()));
  PtyRun run;
  // A background child and a foreground child: both must go.
  auto pty = start(run, "sleep 600 & echo $! > " + marker.string() + "; sleep 600");
  ASSERT_TRUE(pty);
  pid_t child = 0;
  while (child == 0) {
    std::ifstream in(marker);
    in >> child;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(pty->kill());
  auto exit = run.wait();
  EXPECT_EQ(exit.signal, SIGKILL);
  EXPECT_FALSE(pty->kill());
  // The background sleep was killed too; it is a zombie of init or gone, never alive and running.
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (!stat || state == "Z") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
  std::string pid, comm, state;
  stat >> pid >> comm >> state;
  EXPECT_TRUE(!stat || state == "Z") << "background child still " << state;
  std::filesystem::remove(marker);
}

TEST(Pty, DestroyingARunningPtyKillsItsCommand) {
  PtyRun run;
  auto pty = start(run, "sleep 600");
  ASSERT_TRUE(pty);
  pid_t pid = pty->pid();
  pty.reset();
  EXPECT_EQ(run.exits, 1);
  EXPECT_EQ(run.exit->signal, SIGKILL);
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace

namespace {
// The child makes its own session only after the fork; a kill in between must still land.
TEST(Pty, KillRightAfterSpawnEndsTheCommand) {
  for (int i = 0; i < 20; ++i) {
    PtyRun run;
    auto pty = start(run, "sleep 600");
    ASSERT_TRUE(pty);
    EXPECT_TRUE(pty->kill());
    EXPECT_EQ(run.wait().signal, SIGKILL);
  }
}
}  // namespace
