// The log target of the workspace commands.
#pragma once

#include <string_view>

namespace workspace {

inline constexpr std::string_view kLogTarget = "tarvel_lib";

}  // namespace workspace
