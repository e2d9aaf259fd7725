#include "quarn-server/logging.h"

#include <gtest/gtest.h>

#include <regex>

#include "quarn-server/tests/test_support.h"

namespace quarn_server {
namespace {

using namespace quarn_server::testing;

std::string format(spdlog::level::level_enum level, spdlog::source_loc where, std::string_view message) {
  spdlog::details::log_msg msg(where, "target", level, message);
  spdlog::memory_buf_t out;
  make_sidecar_formatter()->format(msg, out);
  return std::string(out.data(), out.size());
}

TEST(SidecarFormatter, Lines) {
  const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d )");
  struct Case {
    spdlog::level::level_enum level;
    spdlog::source_loc where;
    std::string message;
    std::string tail;  // after the time stamp
  };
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
  for (const char* text : {"first run", "second run, same second"}) {
    auto made = make_sidecar_logger(true, data, 1700000000);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_EQ(made->log_file, data / "logs/1700000000.stderr.log");
    SPDLOG_LOGGER_DEBUG(made->logger, "{}", text);
  }
  auto text = read_file(data / "logs/1700000000.stderr.log");
  EXPECT_NE(text.find("] first run\n"), std::string::npos);
  EXPECT_NE(text.find("] second run, same second\n"), std::string::npos);
  EXPECT_NE(text.find("DEBUG quarn-server/tests/logging_test.cpp:"), std::string::npos) << text;
}

TEST(SidecarLogger, NormalModeHasNoFileAndErrorThreshold) {
  Scratch s;
  auto made = make_sidecar_logger(false, s.root() / ".quarn", 1);
  ASSERT_TRUE(made.has_value());
  EXPECT_TRUE(made->log_file.empty());
  EXPECT_FALSE(made->logger->should_log(spdlog::level::warn));
  EXPECT_TRUE(made->logger->should_log(spdlog::level::err));
  EXPECT_FALSE(fs::exists(s.root() / ".quarn"));
}

TEST(SidecarLogger, UnwritableLogFolderFails) {
  Scratch s;
  s.write("file", "");  // a file where the data folder should be
  EXPECT_FALSE(make_sidecar_logger(true, s.root() / "file", 1).has_value());
}

}  // namespace
}  // namespace quarn_server
