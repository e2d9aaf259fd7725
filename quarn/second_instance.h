// A second start of the program hands its command line to the first one (the single-instance
// plugin delivers it here, on the first process's main thread); links of the program's scheme
// among the arguments reach the web UI as "deep-link-received", one event per link, in order.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "quarn/framework/app.h"

namespace quarn {

void on_second_instance(framework::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Registers the URL schemes of the deep-link configuration for the current user.
base::Status setup_register_deep_links(framework::App& app);

}  // namespace quarn
