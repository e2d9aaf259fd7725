// The desktop program's log: settings of the logging plugin, the line format and the filter.
//
// A line is "[<local time %Y-%m-%d %H:%M:%S%:z>][<target>][<LEVEL>] <message>". Errors are kept,
// warnings too except those of the framework's own targets, and nothing below warning level is
// written.
#pragma once

#include <string>
#include <string_view>

#include "quarn/framework/plugins/log_plugin.h"

namespace quarn {

// Targets of the program: start-up code, and start-up code per module.
inline constexpr std::string_view kLibTarget = "tarvel_lib";
inline constexpr std::string_view kAppTarget = "tarvel_lib::app";
inline constexpr std::string_view kShellEnvTarget = "tarvel_lib::shell_env";
inline constexpr std::string_view kCodexInstallerTarget = "tarvel_lib::codex_installer";

void format_log_record(std::string& out, std::string_view message, const framework::LogRecordMeta& record);
bool filter_log_record(const framework::LogRecordMeta& record);

// Standard output, "<display name>.log" in the log folder, the pages; 40,000-byte files.
framework::LogSettings log_settings(std::string_view display_name);

}  // namespace quarn
