// The set-up hook: deep-link schemes, start banner, command-line addresses for the preview
// browser, close handlers, the process PATH, then the synchronous initialisation.
#pragma once

#include <string>

#include "base/error.h"
#include "quarn/framework/app.h"

namespace quarn {

base::Status setup_app(framework::App& app);

// Delivers one command-line address to the web UI ("open-browser-url") as soon as a page listens
// for it.
void hand_open_browser_url(framework::App& app, std::string url);

}  // namespace quarn
