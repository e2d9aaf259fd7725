/*
 * Supplies the logging plugin with its outputs, line format and filter. log_settings hands over
 * format_log_record and filter_log_record as callbacks; neither keeps state between records.
 */
#include "quarn/logging.h"

#include <array>
#include <chrono>

#include "base/local_time.h"

namespace quarn {

void format_log_record(std::string& out, std::string_view message, const framework::LogRecordMeta& record) {
  // The time is the moment of formatting, not of the call that logged.
  out += '[';
  out += base::format_local_time(std::chrono::system_clock::now());
  out += "][";
  out += record.target;
  out += "][";
  out += framework::log::level_name(record.level);
  out += "] ";
  out += message;
}

bool filter_log_record(const framework::LogRecordMeta& record) {
  using framework::log::Level;
  switch (record.level) {
    case Level::Error: return true;
    // Matching is by prefix, so a warning from a target that merely begins with a framework name
    // is dropped too, while an error from the same target has already passed above.
    case Level::Warn: {
      static constexpr std::array<std::string_view, 3> kFramework{
          framework::log::kCoreTarget, framework::log::kWindowTarget, framework::log::kWebviewTarget};
      for (const auto name : kFramework)
        if (record.target.starts_with(name)) return false;
      return true;
    }
    default: return false;
  }
}

framework::LogSettings log_settings(std::string_view display_name) {
  framework::LogSettings s;
  s.targets = {{framework::LogTargetKind::Stdout, {}},
               {framework::LogTargetKind::LogDir, std::string(display_name) + ".log"},
               {framework::LogTargetKind::Webview, {}}};
  // No level limit is set here; filter_log_record makes the choice by level.
  s.level_threshold = std::nullopt;
  s.max_file_size = 40000;
  s.format = format_log_record;
  s.filter = filter_log_record;
  return s;
}

}  // namespace quarn
