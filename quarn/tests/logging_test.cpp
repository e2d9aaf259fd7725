/*
 * Checks the desktop log at three points: the text of a formatted record, the filter that decides
 * which records are kept, and the files written once logging is configured. The first two call
 * their functions directly. The last drives the process-wide logger through configure, write,
 * flush and reset, and only then reads the files back.
 */
#include "quarn/logging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "quarn/framework/log.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using framework::log::Level;

TEST(DesktopLog, LinesCarryLocalTimeTargetAndLevelInBrackets) {
  std::string out;
  format_log_record(out, "[CLEANUP] Service not found in app state", {Level::Warn, "tarvel_lib"});
  // regex_match needs the whole string to fit, so a trailing newline in the formatted record would
  // fail too.
  static const std::regex line(
      R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d[+-]\d\d:\d\d\]\[tarvel_lib\]\[WARN\] \[CLEANUP\] Service not found in app state$)");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(DesktopLog, ErrorsAndMostWarningsPassNothingBelowDoes) {
  struct Case {
    Level level;
    const char* target;
    bool kept;
  };
  // Warnings are dropped by plain, case-sensitive prefix: "quarn_framework_window" goes,
  // "Quarn_framework" stays. Errors pass whatever their target, and lower levels fail for both
  // targets.
  const Case cases[] = {
      {Level::Error, "quarn_framework", true},
      {Level::Warn, "quarn_framework", false},
      {Level::Warn, "quarn_framework_window", false},
      {Level::Warn, "quarn_framework_webview", false},
      {Level::Warn, "quarn_framework::plugin::fs", false},
      {Level::Warn, "quarn_frame", true},  // shorter than the name: no match
      {Level::Warn, "Quarn_framework", true},
      {Level::Warn, "tarvel_lib", true},
      {Level::Warn, "tarvel_lib::shell_env", true},
      {Level::Error, "tarvel_lib", true},
      {Level::Info, "tarvel_lib", false},
      {Level::Debug, "tarvel_lib", false},
      {Level::Trace, "tarvel_lib", false},
      {Level::Info, "quarn_framework", false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_log_record({c.level, c.target}), c.kept) << c.target;
}

TEST(DesktopLog, TheFileKeepsOneEarlierFileAndNeverPasses40000Bytes) {
  const fs::path dir = fs::temp_directory_path() / ("quarn-log-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto settings = log_settings("Quarn");
  settings.targets = {{framework::LogTargetKind::LogDir, "Quarn.log"}};
  ASSERT_TRUE(framework::configure_logging(settings, dir, nullptr));
  const std::string filler(120, 'x');
  // At over 120 bytes a line this writes more than 120000 bytes, while two files hold at most
  // 80000, so the oldest lines must be discarded.
  for (int i = 0; i < 1000; ++i) framework::log::warn(kLibTarget, "line {} {}", i, filler);
  framework::log::info(kLibTarget, "[INIT] an informational line");
  framework::flush_logging();
  framework::reset_logging();

  ASSERT_TRUE(fs::exists(dir / "Quarn.log.1"));
  EXPECT_LE(fs::file_size(dir / "Quarn.log"), 40000u);
  EXPECT_LE(fs::file_size(dir / "Quarn.log.1"), 40000u);
  // The file is rotated only when nearly full: it ends less than 1000 bytes short of the limit.
  EXPECT_GT(fs::file_size(dir / "Quarn.log.1"), 39000u);
  std::ifstream older(dir / "Quarn.log.1"), newer(dir / "Quarn.log");
  std::string l;
  int last = -1;
  // Older file first, so the numbers must run on without a gap across the rotation. The first
  // number found is not checked, since earlier lines are gone.
  for (auto* in : {&older, &newer})
    while (std::getline(*in, l)) {
      EXPECT_EQ(l.find("[INIT]"), std::string::npos);
      const int n = std::stoi(l.substr(l.find("line ") + 5));
      if (last >= 0) {
        EXPECT_EQ(n, last + 1);
      }
      last = n;
    }
  EXPECT_EQ(last, 999);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quarn
