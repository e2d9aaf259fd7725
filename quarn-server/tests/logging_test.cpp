/*
 * Checks the sidecar's logging by its visible results: the text of a formatted line, the file and
 * threshold that make_sidecar_logger picks in debug and normal mode, the files pruning leaves, and
 * the permission bits of private files. Formatter checks run in memory. The others each make a
 * Scratch and put their paths below its root, so no test here leans on files left by another. Log
 * files carry the number of their start in their name, and the append and pruning checks are built
 * around that number.
 */
#include "quarn-server/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "quarn-server/tests/test_support.h"

namespace quarn_server {
namespace {

using namespace quarn_server::testing;

// Runs one message straight through a new formatter, with no logger or sink between, so no level
// threshold can swallow the debug and trace cases. The log_msg refers to the message text without
// copying it, so the text has to outlive the format call.
std::string format(spdlog::level::level_enum level, spdlog::source_loc where, std::string_view message) {
  spdlog::details::log_msg msg(where, "target", level, message);
  spdlog::memory_buf_t out;
  make_sidecar_formatter()->format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(SidecarFormatter, Lines) {
  // Matches the opening bracket, date, time and zone offset by shape, since log_msg takes the
  // current time. A whole line looks like "[2024-01-02 03:04:05+00:00 ERROR quarn-server/x.cpp:12]
  // boom"; the bracket closes after the place, which is why the tails below contain it.
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d )");
  struct Case {
    spdlog::level::level_enum level;
    spdlog::source_loc where;
    std::string message;
    std::string tail;  // after the time stamp
  };
  // An empty source_loc prints "unknown" with no line number, and an empty message still leaves
  // the space after the bracket.
  const Case cases[] = {
      {spdlog::level::err, {"quarn-server/x.cpp", 12, "f"}, "boom", "ERROR quarn-server/x.cpp:12] boom\n"},
      {spdlog::level::warn, {"a.cpp", 1, "f"}, "w", "WARN a.cpp:1] w\n"},
      {spdlog::level::info, {}, "no place", "INFO unknown] no place\n"},
      {spdlog::level::debug, {"a.cpp", 3, "f"}, "", "DEBUG a.cpp:3] \n"},
      {spdlog::level::trace, {"a.cpp", 4, "f"}, "t", "TRACE a.cpp:4] t\n"},
  };
  for (const auto& c : cases) {
    auto line = format(c.level, c.where, c.message);
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    EXPECT_TRUE(line.ends_with(c.tail)) << line;
  }
}

TEST(SidecarLogger, DebugModeAppendsToTheRunsFile) {
  Scratch s;
  const auto data = s.root() / "home/.quarn";  // does not exist yet
  // Both turns pass the same start second and so get the same file name. If the second logger
  // truncated the file instead of appending, "first run" would be missing below.
  for (const char* text : {"first run", "second run, same second"}) {
    auto made = make_sidecar_logger(true, data, 1700000000);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->log_file, data / "logs/1700000000.stderr.log");
    // The macro records this file and line, which the path check at the end needs. It compiles to
    // nothing unless SPDLOG_ACTIVE_LEVEL lets debug through.
    SPDLOG_LOGGER_DEBUG(made->logger, "{}", text);
  }
  auto text = read_file(data / "logs/1700000000.stderr.log");
  EXPECT_NE(text.find("] first run\n"), std::string::npos);
  EXPECT_NE(text.find("] second run, same second\n"), std::string::npos);
  // The source file as the build named it (a compiler cache may hand it on relative to the build).
  EXPECT_NE(text.find("DEBUG "), std::string::npos) << text;
  EXPECT_NE(text.find("quarn-server/tests/logging_test.cpp:"), std::string::npos) << text;
}

TEST(SidecarLogger, NormalModeHasNoFileAndErrorThreshold) {
  Scratch s;
  auto made = make_sidecar_logger(false, s.root() / ".quarn", 1);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->log_file.empty());
  EXPECT_FALSE(made->logger->should_log(spdlog::level::warn));
  EXPECT_TRUE(made->logger->should_log(spdlog::level::err));
  // The data folder itself must not appear either, not just the log file.
  EXPECT_FALSE(fs::exists(s.root() / ".quarn"));
}

TEST(SidecarLogger, UnwritableLogFolderFails) {
  Scratch s;
  s.write("file", "");  // a file where the data folder should be
  EXPECT_FALSE(make_sidecar_logger(true, s.root() / "file", 1).has_value());
}

TEST(DebugLogs, PruningKeepsTheLatestStartsAndLeavesOtherFilesAlone) {
  Scratch s;
  // Files group by leading number, so 200-1.jsonl belongs to start 200. Of the five starts 100,
  // 200, 300, 400 and 1000, keeping three drops 100 and 200 with three files each, hence 6. Sorted
  // as text, 1000 would land next to 100 and 200 would be kept in its place.
  const std::vector<std::string> ours = {
      "100.stderr.log", "100.jsonl", "100.agent-claude-code.stderr.log",  // the oldest start
      "200.stderr.log", "200.jsonl", "200-1.jsonl",                       // the next one
      "300.jsonl", "400.stderr.log", "1000.agent-codex.stderr.log",       // 1000 sorts after 400
  };
  // Near misses of the name patterns: an empty agent name, a start or suffix that is not a number,
  // and an extra ending.
  const std::vector<std::string> others = {"claude-code-network.log", "notes.txt", "100.agent-.stderr.log",
                                           "abc.jsonl", "100-x.jsonl", "100.stderr.log.bak"};
  for (const auto& name : ours) s.write(name, "x");
  for (const auto& name : others) s.write(name, "x");
  fs::create_directories(s.root() / "50.jsonl");  // a folder is nobody's log
  EXPECT_EQ(prune_debug_logs(s.root(), 3), 6u);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(s.root())) left.insert(entry.path().filename().string());
  std::set<std::string> expected(others.begin(), others.end());
  expected.insert({"300.jsonl", "400.stderr.log", "1000.agent-codex.stderr.log", "50.jsonl"});
  EXPECT_EQ(left, expected);
  // Three starts remain, so a second pass finds nothing to remove.
  EXPECT_EQ(prune_debug_logs(s.root(), 3), 0u);
}

TEST(DebugLogs, PrivateFilesAreOwnerOnlyAndKeepOrLoseTheirContent) {
  Scratch s;
  // Masks out the bits beyond read, write and execute, so the comparisons see the plain nine
  // permission bits.
  auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
  const auto fresh = s.root() / "fresh.log";
  ASSERT_TRUE(create_private_file(fresh, false));
  EXPECT_EQ(mode(fresh), fs::perms::owner_read | fs::perms::owner_write);
  const auto open = s.write("open.log", "kept");
  // Loosens the file to 0744 first: with false the call must tighten the mode yet keep the four
  // bytes of "kept", and with true it must empty the file.
  fs::permissions(open, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(create_private_file(open, false));
  EXPECT_EQ(mode(open), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(open), 4u);
  ASSERT_TRUE(create_private_file(open, true));
  EXPECT_EQ(fs::file_size(open), 0u);
  // The target was accepted just above, so the refusal here is down to the path being a symlink.
  fs::create_symlink(open, s.root() / "link.log");
  EXPECT_FALSE(create_private_file(s.root() / "link.log", false));
}

TEST(DebugLogs, TheSidecarLogFileIsOwnerOnly) {
  Scratch s;
  auto made = make_sidecar_logger(true, s.root(), 7);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->log_file, s.root() / "logs" / "7.stderr.log");
  EXPECT_EQ(fs::status(made->log_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quarn_server
