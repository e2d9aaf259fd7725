// Logging as the framework and the program use it: a record has a level, a target (the name of
// the module that logs it, one spdlog logger per target) and a message. Where records go, their
// line format and their filter are the logging plugin's settings (plugins/log_plugin.h); until
// that plugin is set up, records are dropped.
//
// Thread safety: any thread may log.
#pragma once

#include <fmt/core.h>

#include <string_view>
#include <utility>

namespace framework::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// Targets of the framework itself: its core, its windowing layer and its webview layer.
inline constexpr std::string_view kCoreTarget = "quarn_framework";
inline constexpr std::string_view kWindowTarget = "quarn_framework_window";
inline constexpr std::string_view kWebviewTarget = "quarn_framework_webview";

void write(Level level, std::string_view target, std::string_view message);

// Whether a record of `level` under `target` would be written, so that a costly message (a record's
// debug form, a preview) is only built for a record that goes somewhere.
bool enabled(Level level, std::string_view target);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace framework::log
