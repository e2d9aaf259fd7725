// The plugins every application has: application information ("app"), events ("event"), paths
// ("path"), window control ("window"), webviews ("webview") and the resource table ("resources").
#pragma once

#include <memory>
#include <vector>

#include "quarn/framework/plugin.h"

namespace framework {

std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace framework
