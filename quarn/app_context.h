// The program's build-time configuration: identity, the window "main", security settings, plugin
// settings, capabilities and the embedded web UI, assembled in memory by build_app_context.
#pragma once

#include <string_view>
#include <vector>

#include "quarn/framework/context.h"

namespace quarn {

inline constexpr std::string_view kProductName = "Quarn";
inline constexpr std::string_view kVersion = "0.11.1";
inline constexpr std::string_view kIdentifier = "dev.quarn.app";
inline constexpr std::string_view kUrlScheme = "quarn";

// Pure construction: reads nothing from disk or the environment and yields the same value every
// time. A value of the configuration that does not parse is a defect of the build and throws;
// start-up runs this on a thread of its own and turns that into exit code 101.
framework::Context build_app_context();

// The capabilities: "default" (from its capability file), "draggable-window" and "file-drop".
std::vector<framework::Capability> app_capabilities();

// The table of embedded web-UI assets.
const framework::AssetTable& embedded_assets();

// The texts of the capability files (generated from quarn/capabilities/*.json).
std::vector<std::string_view> capability_files();

}  // namespace quarn
