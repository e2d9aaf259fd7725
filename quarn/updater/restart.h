// Restarting the desktop program after an update: the request ends the run loop through the normal
// exit path (the exit clean-up runs), and the process then executes the program file again, with
// the arguments it was started with, in place of exiting.
#pragma once

#include "quarn/framework/app.h"

namespace quarn::updater {

// Any thread.
void request_restart(framework::App& app);

// Called at the very end of the process: when a restart was requested, closes every descriptor
// above standard error and executes the program again. Returns only when there was no request or
// the execution failed (the failure is written to standard error).
void exec_requested_restart();

}  // namespace quarn::updater
