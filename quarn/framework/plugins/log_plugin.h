// The logging plugin: where records go (standard output, a size-limited file in the application's
// log folder, the pages), in which line format and through which filter. Registered like any
// plugin; its set-up installs the sinks, so records logged before it are dropped.
//
// Page side: "plugin:log|log" {level, message, location?} logs a page's record under the target
// "webview" (or "webview:<location>"); levels are numbered 1 error, 2 warn, 3 info, 4 debug,
// 5 trace. Records reach the pages as the event "log-record" {level, message}, which the bridge
// script writes to the page's console.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/framework/log.h"
#include "quarn/framework/plugin.h"

namespace framework {

struct LogRecordMeta {
  log::Level level;
  std::string_view target;
};

// Writes one line (without the line break) for `message` into `out`.
using LogFormatFn = std::function<void(std::string& out, std::string_view message, const LogRecordMeta& record)>;
using LogFilterFn = std::function<bool(const LogRecordMeta& record)>;

enum class LogTargetKind { Stdout, LogDir, Webview };

struct LogTarget {
  LogTargetKind kind;
  std::string file_name;  // LogDir: the file's name in the log folder
};

struct LogSettings {
  std::vector<LogTarget> targets;
  std::optional<log::Level> level_threshold;  // none: every record reaches the filter
  // When a line would take the file past this size, the file is kept as "<name>.1" (replacing the
  // one kept before) and a new file begins: one earlier file is kept.
  std::size_t max_file_size = 40000;
  LogFormatFn format;
  LogFilterFn filter;
};

// Installs the sinks of `settings`; file targets go into `log_dir`, page records to `to_pages`.
// Used by the plugin's set-up, and directly by tests.
base::Status configure_logging(const LogSettings& settings, const std::filesystem::path& log_dir,
                               std::function<void(log::Level, std::string_view line)> to_pages);
// Flushes every sink (before the process ends).
void flush_logging();
// Drops every sink again (tests).
void reset_logging();

class LogPlugin final : public Plugin {
 public:
  explicit LogPlugin(LogSettings settings) : settings_(std::move(settings)) {}
  std::string_view name() const override { return "log"; }
  std::span<const std::string_view> operations() const override;
  base::Status setup(App& app, const nlohmann::json& settings) override;
  void handle(std::string_view operation, Invocation call) override;

 private:
  LogSettings settings_;
};

}  // namespace framework
