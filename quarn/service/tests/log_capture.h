// Catches every log record while it lives, as "<LEVEL> <target> <message>" lines, so that tests
// can check the exact texts the program logs. One capture at a time; logging is off again after.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/framework/plugins/log_plugin.h"

namespace quarn::service::testing {

class LogCapture {
 public:
  LogCapture() {
    framework::LogSettings settings;
    settings.targets = {{framework::LogTargetKind::Webview, ""}};
    settings.format = [](std::string& out, std::string_view message, const framework::LogRecordMeta& record) {
      out.append(framework::log::level_name(record.level));
      out.push_back(' ');
      out.append(record.target);
      out.push_back(' ');
      out.append(message);
    };
    (void)framework::configure_logging(settings, {}, [this](framework::log::Level, std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { framework::reset_logging(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines that contain `text`.
  std::vector<std::string> matching(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }
  bool contains(std::string_view text) const { return !matching(text).empty(); }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quarn::service::testing
