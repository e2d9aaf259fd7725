/*
 * Tests terminals from the text helpers up to real child processes. The first group feeds strings
 * to keep_tail, output_chunk and the emulator directly. The Terminals fixture then runs commands
 * through the TerminalManager singleton, with an io_context on a second thread that carries the
 * waits and collects the notifications under a mutex. Tests start a command with create, block in
 * wait for its exit status and read the recorded messages with notes_of. TearDown releases every
 * terminal, since the manager outlives the single test.
 */
#include "quarn-server/terminal/terminal.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn-server/terminal/emulator.h"

namespace {

namespace asio = boost::asio;
using quarn_server::terminal::TerminalExitStatus;
using quarn_server::terminal::TerminalManager;

// The limit counts bytes, and a character is kept whole or not at all. In the third "x€" style of
// case the text has four bytes: a limit of 2 would start inside the three-byte sign, so nothing is
// left, while a limit of 3 keeps exactly the sign.
TEST(TerminalText, KeepTailCutsAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::uint64_t limit;
    std::string kept;
  };
  const Case cases[] = {
      {"hello", 10, "hello"},
      {"hello", 5, "hello"},
      {"hello", 3, "llo"},
      {"hello", 0, ""},
      {"é" "aaaaaaaaa\n", 10, "aaaaaaaaa\n"},          // the cut falls inside 'é': it goes whole
      {"é" "aaaaaaaaa\n", 12, "é" "aaaaaaaaa\n"},
      {"x€", 2, ""},                                  // three-byte character, only two allowed
      {"x€", 3, "€"},
  };
  for (const auto& c : cases) EXPECT_EQ(quarn_server::terminal::keep_tail(c.text, c.limit), c.kept) << c.text << " " << c.limit;
}

// The flag in the expected chunk tells the receiver to discard what it has and take the chunk as
// the full text. A plain suffix is possible only if the new text begins with the old one and the
// rest starts on a character boundary. From "a\xE2" to "a€" the first condition holds, but the
// suffix would begin in the middle of the sign, so the whole text is sent.
TEST(TerminalText, ChunkIsTheGrownSuffixElseTheWholeTextReplacingTheOld) {
  using quarn_server::terminal::OutputChunk;
  struct Case {
    std::string last, text;
    OutputChunk chunk;
  };
  const Case cases[] = {
      {"", "a\n", {"a\n", false}},
      {"a\n", "a\nb\n", {"b\n", false}},
      {"a\nb\n", "c\n", {"c\n", true}},              // shorter: whole text
      {"xx\n", "yy\nzz\n", {"yy\nzz\n", true}},     // rewritten and longer: whole text too
      {"a", "a€", {"€", false}},
      {"a\xE2", "a€", {"a€", true}},                  // the old text ended inside a character
  };
  for (const auto& c : cases) EXPECT_EQ(quarn_server::terminal::output_chunk(c.last, c.text), c.chunk) << c.last << " -> " << c.text;
}

TEST(TerminalEmulator, RendersScrollbackAndScreenAsText) {
  // Five rows of twenty columns, with three lines of scrollback.
  quarn_server::terminal::Emulator e(5, 20, 3, nullptr);
  EXPECT_EQ(e.render(), "");
  e.feed("  a\r\nb  \r\n\r\n");
  // Blanks around the text and the empty rows below it do not appear, and each remaining line ends
  // in a single line break.
  EXPECT_EQ(e.render(), "a\nb\n");
  for (int i = 1; i <= 9; ++i) e.feed("line " + std::to_string(i) + "\r\n");
  // Four lines scrolled off beyond the three kept: 1..2 kept lines are the newest three pushed.
  std::string text = e.render();
  EXPECT_EQ(text.find("a\n"), std::string::npos) << text;
  EXPECT_NE(text.find("line 9\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(0, 7), "line 3\n") << text;
  // The escape sequences clear the screen and move the cursor to the top left, so "new" lands on
  // the first row.
  e.feed("\x1b[2J\x1b[Hnew");
  EXPECT_NE(e.render().find("new\n"), std::string::npos);
  quarn_server::terminal::Emulator wide(2, 10, 0, nullptr);
  // The two CJK characters take two cells each. The second cell of each must not show up as a
  // blank in the rendered text.
  wide.feed("日本é");
  EXPECT_EQ(wide.render(), "日本é\n");
}

// Runs an io_context on a thread of its own and records the notifications of the terminals.
class Terminals : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = std::thread([this] { io_.run(); });
  }
  // Terminals are released while the loop is still running. Dropping the work guard and stopping
  // the loop then lets run() return, without which join() would block forever.
  void TearDown() override {
    TerminalManager::instance().release_all();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Called from coroutines on the loop thread while the test thread reads notes_, hence the lock.
  // There is no suspension point inside, so the mutex is never held across one.
  quarn_server::terminal::TerminalNotifier notifier() {
    return [this](nlohmann::json n) -> asio::awaitable<base::Status> {
      std::lock_guard l(mu_);
      notes_.push_back(std::move(n));
      co_return base::Status{};
    };
  }

  // Without args the command is a whole shell line, such as "sleep 0.3; exit 7"; with args it is a
  // program whose arguments arrive unchanged. The owner is fixed to "instance-a", which the
  // release-by-owner test relies on.
  std::string create(std::string command, std::vector<std::string> args = {},
                     std::optional<std::uint64_t> limit = std::nullopt) {
    quarn_server::terminal::CreateTerminal req;
    req.command = std::move(command);
    req.args = std::move(args);
    req.output_byte_limit = limit;
    req.owner = "instance-a";
    auto id = TerminalManager::instance().create_terminal(req, io_.get_executor(), notifier());
    EXPECT_TRUE(id.has_value());
    return id.value_or("");
  }

  TerminalExitStatus wait(const std::string& id) {
    auto t = TerminalManager::instance().get_terminal(id);
    EXPECT_TRUE(t);
    // Blocks the calling thread until the loop thread has finished the coroutine. Calling this on
    // the loop thread would deadlock.
    return asio::co_spawn(io_, t->wait_for_exit(), asio::use_future).get();
  }

  // Polls for up to 500 times 10 ms, about five seconds, until the exit notification of this
  // terminal is there. After that it returns whatever has been recorded, so callers check the
  // contents themselves.
  std::vector<nlohmann::json> notes_of(const std::string& id) {
    // The exit status is stored before the notifications go out; give them time to arrive.
    for (int i = 0; i < 500; ++i) {
      {
        // The lock ends with this block, also when goto leaves it. That lets the notifier in
        // during the sleep and keeps the lock after the label from deadlocking.
        std::lock_guard l(mu_);
        for (const auto& n : notes_)
          if (n["method"] == "_quarn/terminal_exit" && n["params"]["terminalId"] == id) goto done;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  done:
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& n : notes_)
      if (n["params"]["terminalId"] == id) out.push_back(n);
    return out;
  }

  asio::io_context io_;
  // Keeps run() from returning while no terminal has work pending. It is declared after io_
  // because it is built from it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::mutex mu_;
  std::vector<nlohmann::json> notes_;
};

TEST_F(Terminals, OutputAndExitCodeAsTheShellPrintsThem) {
  std::string id = create("sh", {"-c", "printf \"a\\nb\\n\"; exit 3"});
  EXPECT_EQ(id.size(), 36u);
  auto status = wait(id);
  EXPECT_EQ(status, (TerminalExitStatus{3, std::nullopt}));
  auto snap = TerminalManager::instance().get_terminal(id)->output_snapshot();
  EXPECT_EQ(snap.output, "a\nb\n");
  EXPECT_FALSE(snap.truncated);
  EXPECT_EQ(snap.exit_status, status);

  auto notes = notes_of(id);
  ASSERT_FALSE(notes.empty());
  std::string streamed;
  // Everything before the last notification must be output, and the last must be the exit. The
  // joined chunks have to equal the snapshot, so nothing is sent twice or after the exit.
  for (std::size_t i = 0; i + 1 < notes.size(); ++i) {
    EXPECT_EQ(notes[i]["method"], "_quarn/terminal_output");
    streamed += notes[i]["params"]["chunk"].get<std::string>();
  }
  EXPECT_EQ(streamed, "a\nb\n");
  EXPECT_EQ(notes.back()["method"], "_quarn/terminal_exit");
  EXPECT_EQ(notes.back()["params"]["exitCode"], 3);
  EXPECT_TRUE(notes.back()["params"]["signal"].is_null());
  // Once the process has ended there is nothing to kill, and kill_process says so by returning
  // false.
  EXPECT_FALSE(TerminalManager::instance().get_terminal(id)->kill_process());
}

TEST_F(Terminals, ArgumentsAreNotReparsedByTheShell) {
  // printf repeats its "%s|" format for each argument, so the bars show where one argument ends. A
  // shell reading the arguments again would expand $HOME, split "a b" or run the echo. The final
  // line break comes from the rendering, not from printf.
  std::string id = create("printf", {"%s|", "$HOME", "a b", "; echo injected"});
  wait(id);
  EXPECT_EQ(TerminalManager::instance().get_terminal(id)->output_snapshot().output, "$HOME|a b|; echo injected|\n");
}

TEST_F(Terminals, KillEndsTheCommandAndReportsTheSignal) {
  std::string id = create("sleep 600");
  auto t = TerminalManager::instance().get_terminal(id);
  EXPECT_FALSE(t->output_snapshot().exit_status.has_value());
  EXPECT_TRUE(t->kill_process());
  auto status = wait(id);
  // Exit code and signal exclude each other here: a killed command has no code, and its signal is
  // the number written as a decimal string. The notification below uses the same string and a JSON
  // null for the code.
  EXPECT_EQ(status, (TerminalExitStatus{std::nullopt, std::to_string(SIGKILL)}));
  auto notes = notes_of(id);
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back()["params"]["signal"], std::to_string(SIGKILL));
  EXPECT_TRUE(notes.back()["params"]["exitCode"].is_null());
}

TEST_F(Terminals, OutputLimitKeepsTheEndAtACharacterBoundary) {
  // An 'é', nine 'a' and a line break: 12 bytes; a limit of 11 would cut the 'é' in half.
  std::string id = create("printf 'éaaaaaaaaa\\n'", {}, 11);
  wait(id);
  auto snap = TerminalManager::instance().get_terminal(id)->output_snapshot();
  EXPECT_EQ(snap.output, "aaaaaaaaa\n");
  // Ten of the twelve bytes are left, one fewer than the limit allows, because the 'é' goes as a
  // whole.
  EXPECT_TRUE(snap.truncated);
}

TEST_F(Terminals, ReleaseOfARunningCommandKillsIt) {
  auto marker = std::filesystem::temp_directory_path() / ("quarn-term-" + std::to_string(::getpid()));
  // The shell writes its own pid to the marker file before it sleeps. A pid that can be read
  // proves the command is really running when it is released.
  std::string id = create("echo $$ > " + marker.string() + "; sleep 600");
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::ifstream in(marker);
    in >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(pid, 0);
  // This reference is taken before the release: the manager forgets the id, and the exit can then
  // be awaited only through the terminal itself.
  auto t = TerminalManager::instance().get_terminal(id);
  TerminalManager::instance().release_terminal(id);
  EXPECT_FALSE(TerminalManager::instance().get_terminal(id));
  auto status = asio::co_spawn(io_, t->wait_for_exit(), asio::use_future).get();
  EXPECT_EQ(status.signal, std::to_string(SIGKILL));
  TerminalManager::instance().release_terminal("not-registered");
  std::filesystem::remove(marker);
}

// The pause gives the first two waiters time to suspend before the command ends. The third starts
// after the exit and must be answered from the stored status.
TEST_F(Terminals, ManyWaitersAllGetTheStatus) {
  std::string id = create("sleep 0.3; exit 7");
  auto t = TerminalManager::instance().get_terminal(id);
  auto a = asio::co_spawn(io_, t->wait_for_exit(), asio::use_future);
  auto b = asio::co_spawn(io_, t->wait_for_exit(), asio::use_future);
  EXPECT_EQ(a.get().exit_code, 7u);
  EXPECT_EQ(b.get().exit_code, 7u);
  EXPECT_EQ(wait(id).exit_code, 7u);
}

TEST_F(Terminals, ReleaseOwnedByEndsOnlyThatInstancesTerminals) {
  std::string id = create("sleep 600");
  // An owner with no terminals here: the running one has to survive this call.
  TerminalManager::instance().release_owned_by("instance-b");
  EXPECT_TRUE(TerminalManager::instance().get_terminal(id));
  auto t = TerminalManager::instance().get_terminal(id);
  TerminalManager::instance().release_owned_by("instance-a");
  EXPECT_FALSE(TerminalManager::instance().get_terminal(id));
  EXPECT_TRUE(asio::co_spawn(io_, t->wait_for_exit(), asio::use_future).get().signal.has_value());
}

}  // namespace
