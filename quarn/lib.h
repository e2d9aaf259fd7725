// Start-up of the desktop program: plugins in their fixed order, the set-up hook, the command
// dispatcher, the application context evaluated on its own thread, then the run loop.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "quarn/framework/context.h"
#include "quarn/framework/plugin.h"

namespace quarn {

using ContextBuilder = std::function<framework::Context()>;

// The framework plugins of the desktop program in their fixed order, the order in which the
// application sets them up: the single instance first (a second start hands over and ends before
// anything else runs), the logging before the set-up hook, the file system last.
std::vector<std::unique_ptr<framework::Plugin>> desktop_plugins();

// Builds and runs the application; ends the process with the run loop's exit code.
[[noreturn]] void run(int argc, char** argv);
// The same with another context builder (tests give one that fails).
[[noreturn]] void run_with(const ContextBuilder& builder, int argc, char** argv);

// Evaluates `builder` on a thread named for the generated context, with an 8 MiB stack, and waits
// for it. Nothing when the builder failed.
std::optional<framework::Context> evaluate_context_on_thread(const ContextBuilder& builder);

}  // namespace quarn
