#include "quarn/terminal/pty_manager.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using quarn::terminal::PtyManager;

// Every event the manager sent, in order, with a wait for the one a test expects.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, nlohmann::json>> events;

  quarn::terminal::EventSink sink() {
    return [this](const std::string& event, const nlohmann::json& payload) {
      std::lock_guard l(mu);
      events.emplace_back(event, payload);
      cv.notify_all();
    };
  }
  // The text of every output event of `id` from event `from` on.
  std::string output(const std::string& id, std::size_t from = 0) {
    std::lock_guard l(mu);
    return output_locked(id, from);
  }
  std::string output_locked(const std::string& id, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < events.size(); ++i)
      if (events[i].first == "pty-output-" + id) out += events[i].second.get<std::string>();
    return out;
  }
  std::size_t count(const std::string& event) {
    std::lock_guard l(mu);
    std::size_t n = 0;
    for (const auto& e : events) n += e.first == event ? 1 : 0;
    return n;
  }
  std::size_t size() {
    std::lock_guard l(mu);
    return events.size();
  }
  // Waits until `event` has been sent; false after a minute.
  bool wait_event(const std::string& event) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] {
      for (const auto& e : events)
        if (e.first == event) return true;
      return false;
    });
  }
  // Waits until the output of `id` since event `from` holds `needle`; false after a minute.
  bool wait_output(const std::string& id, const std::string& needle, std::size_t from = 0) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::minutes(1),
                       [&] { return output_locked(id, from).find(needle) != std::string::npos; });
  }
  // Waits until `line` stands on a line of its own (the shell may switch modes with an escape
  // sequence and a carriage return before it prints).
  bool wait_line(const std::string& id, const std::string& line, std::size_t from = 0) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::minutes(1), [&] {
      const std::string out = output_locked(id, from);
      for (const char* before : {"\n", "\r"})
        if (out.find(before + line + "\r\n") != std::string::npos) return true;
      return false;
    });
  }
};

// Terminals run bash in a home folder of their own, so no profile of the machine changes the run.
class PtyManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("quarn-pty-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("SHELL", "/bin/bash", 1);
    ::setenv("PS1", "$ ", 1);
  }
  void TearDown() override { fs::remove_all(home_); }

  fs::path home_;
  Recorder recorder_;
};

TEST_F(PtyManagerTest, ShellEchoesResizesAndSendsCharactersWhole) {
  PtyManager manager(recorder_.sink());
  ASSERT_TRUE(manager.create_terminal("term-1", home_.string(), platform::PtySize{.columns = 80, .rows = 24}));

  ASSERT_TRUE(manager.write_to_terminal("term-1", "echo hi\n"));
  EXPECT_TRUE(recorder_.wait_line("term-1", "hi")) << recorder_.output("term-1");

  // 18,000 bytes of three-byte characters after two ASCII ones: a read that ends at 16 KiB (or at
  // the 4095 bytes the terminal device passes on at a time) ends inside a character.
  const std::string han = "\xE4\xB8\xAD";
  std::string text = "ab";
  for (int i = 0; i < 6000; ++i) text += han;
  std::ofstream(home_ / "cjk.txt") << text << "END";
  std::size_t from = recorder_.size();
  ASSERT_TRUE(manager.write_to_terminal("term-1", "cat cjk.txt\n"));
  ASSERT_TRUE(recorder_.wait_output("term-1", text + "END", from));
  EXPECT_EQ(recorder_.output("term-1", from).find("\xEF\xBF\xBD"), std::string::npos) << "a cut character arrived broken";

  ASSERT_TRUE(manager.resize_terminal("term-1", 30, 100));
  from = recorder_.size();
  ASSERT_TRUE(manager.write_to_terminal("term-1", "stty size\n"));
  EXPECT_TRUE(recorder_.wait_line("term-1", "30 100", from)) << recorder_.output("term-1", from);

  manager.close_terminal("term-1");
  EXPECT_EQ(manager.size(), 0u);
}

TEST_F(PtyManagerTest, ReplacedTerminalFallsSilentAndClosingSendsOneExit) {
  {
    PtyManager manager(recorder_.sink());
    ASSERT_TRUE(manager.create_terminal("t", std::nullopt, std::nullopt));
    ASSERT_TRUE(manager.write_to_terminal("t", "while :; do echo OLD-$((1+1)); sleep 0.01; done\n"));
    ASSERT_TRUE(recorder_.wait_output("t", "OLD-2"));

    ASSERT_TRUE(manager.create_terminal("t", std::nullopt, std::nullopt));
    const std::size_t after_replace = recorder_.size();
    ASSERT_TRUE(manager.write_to_terminal("t", "echo NEW-$((2+2))\n"));
    EXPECT_TRUE(recorder_.wait_output("t", "NEW-4", after_replace));
    EXPECT_EQ(manager.size(), 1u);

    manager.close_terminal("t");
    // Leaving the scope waits for every release, and with them for every reader.
    EXPECT_EQ(recorder_.output("t", after_replace).find("OLD-2"), std::string::npos)
        << "the replaced shell still spoke under the id";
  }
  EXPECT_EQ(recorder_.count("pty-exit-t"), 1u);
}

TEST_F(PtyManagerTest, RefusesWhatCannotWork) {
  PtyManager manager(recorder_.sink());
  struct Case {
    const char* id;
    bool valid;
  };
  const Case ids[] = {{"terminal-1", true}, {"a/b:c_d", true}, {"with space", false},
                      {"dot.name", false},  {"ümlaut", false}, {"", true}};
  for (const auto& c : ids) EXPECT_EQ(quarn::terminal::valid_terminal_id(c.id), c.valid) << c.id;

  auto bad = manager.create_terminal("a b", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid terminal id: a b");

  // A folder that is not there: no shell, and the terminal of the id keeps running.
  ASSERT_TRUE(manager.create_terminal("x", std::nullopt, std::nullopt));
  auto missing = manager.create_terminal("x", (home_ / "missing").string(), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Failed to spawn shell");
  ASSERT_TRUE(manager.write_to_terminal("x", "echo STILL-$((3*3))\n"));
  EXPECT_TRUE(recorder_.wait_output("x", "STILL-9"));

  // A shell that cannot be started (its interpreter is missing): the create fails, nothing runs
  // under the id, and the terminal of the other id runs on.
  const fs::path broken = home_ / "broken-shell";
  std::ofstream(broken) << "#!/no/such/interpreter\n";
  fs::permissions(broken, fs::perms::owner_all);
  ::setenv("SHELL", broken.c_str(), 1);
  auto unstartable = manager.create_terminal("y", std::nullopt, std::nullopt);
  ::setenv("SHELL", "/bin/bash", 1);
  ASSERT_FALSE(unstartable);
  EXPECT_EQ(unstartable.error().message, "Failed to spawn shell");
  EXPECT_EQ(manager.write_to_terminal("y", "x").error().message, "Terminal y not found");
  EXPECT_EQ(recorder_.count("pty-exit-y"), 0u);

  // A terminal whose shell has ended refuses input: the write that meets it fails.
  ASSERT_TRUE(manager.create_terminal("ended", std::nullopt, std::nullopt));
  ASSERT_TRUE(manager.write_to_terminal("ended", "exit\n"));
  ASSERT_TRUE(recorder_.wait_event("pty-exit-ended"));
  auto refused = manager.write_to_terminal("ended", "echo late\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Failed to write to PTY");
  manager.close_terminal("ended");

  EXPECT_EQ(manager.write_to_terminal("nope", "x").error().message, "Terminal nope not found");
  EXPECT_EQ(manager.resize_terminal("nope", 1, 1).error().message, "Terminal nope not found");
  EXPECT_EQ(manager.acknowledge_output("nope", 1).error().message, "Terminal nope not found");
  EXPECT_TRUE(manager.write_to_terminal("x", ""));
  manager.close_terminal("nope");
  EXPECT_EQ(manager.size(), 1u);
}

TEST_F(PtyManagerTest, InputForAShellThatDoesNotReadIsCappedAndNeverWaitedFor) {
  PtyManager manager(recorder_.sink());
  ASSERT_TRUE(manager.create_terminal("busy", std::nullopt, std::nullopt));
  // The shell sleeps and reads nothing; the device's input buffer fills, the queue behind it too.
  // The flood starts once the shell runs the line (a shell still at its prompt would read it).
  // The device is put out of line mode first: in line mode a full line buffer takes and drops
  // every further character of a line without an end, so it would never fill.
  ASSERT_TRUE(manager.write_to_terminal("busy", "stty -icanon -echo; echo BUSY-$((1+1)); exec sleep 600\n"));
  ASSERT_TRUE(recorder_.wait_line("busy", "BUSY-2"));
  const std::string block(64 * 1024, 'x');
  bool refused = false;
  for (int i = 0; i < 64 && !refused; ++i) refused = !manager.write_to_terminal("busy", block);
  EXPECT_TRUE(refused);
  // Closing does not wait for the writer that is stuck on the full device.
  manager.close_terminal("busy");
}

TEST_F(PtyManagerTest, UnacknowledgedOutputHoldsTheShellBackAndAcknowledgingDeliversEveryLine) {
  PtyManager manager(recorder_.sink());
  ASSERT_TRUE(manager.create_terminal("flow", home_.string(), std::nullopt));
  ASSERT_TRUE(manager.write_to_terminal("flow", "echo READY-$((2*3))\n"));
  ASSERT_TRUE(recorder_.wait_line("flow", "READY-6"));

  // The viewer switches flow control on and takes nothing more: about 25 MB of lines stop a
  // little past the window (the device's buffer and the piece being read).
  ASSERT_TRUE(manager.acknowledge_output("flow", 0));
  const std::size_t from = recorder_.size();
  ASSERT_TRUE(manager.write_to_terminal("flow", "seq 1 3000000; echo END-$((4*4))\n"));
  ASSERT_TRUE(recorder_.wait_output("flow", "\n100000\r\n", from));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::size_t held = recorder_.output("flow", from).size();
  EXPECT_LT(held, quarn::terminal::kOutputStartWindow + 600'000) << "the reader went on past the window";
  EXPECT_EQ(recorder_.output("flow", from).find("END-16"), std::string::npos);

  // The viewer takes it all in steps, as a view does; every line arrives, in order.
  std::string out;
  for (int i = 0; i < 10'000 && out.find("END-16\r\n") == std::string::npos; ++i) {
    ASSERT_TRUE(manager.acknowledge_output("flow", 1 << 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    out = recorder_.output("flow", from);
  }
  ASSERT_TRUE(recorder_.wait_line("flow", "END-16", from));
  out = recorder_.output("flow", from);
  // The first line follows the echoed command (and the shell's mode switch, ending in "\r").
  std::size_t at = out.find("\n1\r\n");
  if (at == std::string::npos) at = out.find("\r1\r\n");
  ASSERT_NE(at, std::string::npos);
  ++at;
  for (int i = 1; i <= 3000000; ++i) {
    const std::string line = std::to_string(i) + "\r\n";
    ASSERT_EQ(out.compare(at, line.size(), line), 0) << "line " << i;
    at += line.size();
  }

  // A viewer that has shown this much gets the larger window: unacknowledged output now stops
  // past the start window, and a little past the larger one.
  const std::size_t before_yes = recorder_.size();
  ASSERT_TRUE(manager.write_to_terminal("flow", "yes\n"));
  std::size_t yes_held = 0;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::size_t now = recorder_.output("flow", before_yes).size();
    if (now > quarn::terminal::kOutputStartWindow + 600'000 && now == yes_held) break;
    yes_held = now;
  }
  EXPECT_GT(yes_held, quarn::terminal::kOutputStartWindow + 600'000) << "the window did not grow";
  EXPECT_LT(yes_held, quarn::terminal::kOutputWindow + 600'000) << "the reader went on past the larger window";

  // A terminal closed while its reader waits for the viewer ends, and its reader with it.
  manager.close_terminal("flow");
  ASSERT_TRUE(manager.create_terminal("flow", home_.string(), std::nullopt));
  manager.close_terminal("flow");
}

}  // namespace

TEST_F(PtyManagerTest, AViewerThatIsGoneHoldsNothingBack) {
  PtyManager manager(recorder_.sink());
  ASSERT_TRUE(manager.create_terminal("left", home_.string(), std::nullopt));
  ASSERT_TRUE(manager.write_to_terminal("left", "echo READY-$((2*3))\n"));
  ASSERT_TRUE(recorder_.wait_line("left", "READY-6"));

  // The page that holds the terminal back takes nothing more, then goes away (a reload): the shell
  // runs on to its end, and a late acknowledgement of that page holds nothing back either.
  ASSERT_TRUE(manager.acknowledge_output("left", 0, "main#1"));
  std::size_t from = recorder_.size();
  // About 2.7 MB: well past the window and the device's buffer.
  ASSERT_TRUE(manager.write_to_terminal("left", "seq 1 400000; echo END-$((4*4))\n"));
  ASSERT_TRUE(recorder_.wait_output("left", "\n100000\r\n", from));
  EXPECT_EQ(recorder_.output("left", from).find("END-16"), std::string::npos);
  manager.viewer_gone("main#1");
  ASSERT_TRUE(manager.acknowledge_output("left", 0, "main#1"));
  EXPECT_TRUE(recorder_.wait_line("left", "END-16", from));

  // The next page's view takes over with everything sent so far counted as seen: it is held
  // back only by what it has not taken of the output after it came.
  ASSERT_TRUE(manager.acknowledge_output("left", 0, "main#2"));
  from = recorder_.size();
  ASSERT_TRUE(manager.write_to_terminal("left", "echo AFTER-$((5*5))\n"));
  EXPECT_TRUE(recorder_.wait_line("left", "AFTER-25", from));
  manager.close_terminal("left");
}

TEST_F(PtyManagerTest, AnIdsChannelGoesWithItsLastTerminal) {
  PtyManager manager(recorder_.sink());
  for (const char* id : {"c-1", "c-2", "c-3"}) ASSERT_TRUE(manager.create_terminal(id, std::nullopt, std::nullopt));
  ASSERT_TRUE(manager.create_terminal("c-1", std::nullopt, std::nullopt));  // replaced
  EXPECT_EQ(manager.channel_count(), 3u);
  for (const char* id : {"c-1", "c-2", "c-3"}) manager.close_terminal(id);
  // Released on the manager's thread, each after its reader has ended.
  for (int i = 0; i < 600 && manager.channel_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(manager.channel_count(), 0u);
  EXPECT_EQ(recorder_.count("pty-exit-c-2"), 1u);
}
