// The set-up hook: deep-link schemes, start banner, command-line addresses for the preview
// browser, close handlers, the process PATH, then the synchronous initialisation.
#pragma once

#include <string>

#include "base/error.h"
#include "quarn/framework/app.h"

namespace quarn {

base::Status setup_app(framework::App& app);

// Delivers one command-line address to the web UI, one second after set-up.
void spawn_emit_open_browser_url(framework::AppHandle app, std::string url);

}  // namespace quarn
