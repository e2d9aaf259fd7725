// The sidecar's start-up: everything it learns comes from its environment, the home folder and the
// PATH (it reads no arguments). It checks for Node.js and npm, creates the shared state, prepares
// the child agents' environment, registers the five known agents and then runs the hub until the
// desktop program closes its standard input. Nothing is installed or started here.
#pragma once


#include <variant>

#include "quarn-server/acp_hub.h"

namespace quarn_server {

// Start-up up to the hub: flags, logging, the Node.js check, the state with the five agents
// registered. Yields what the hub needs, or the exit code of an orderly or unrecoverable stop.
std::variant<HubContext, int> start_sidecar();

// The whole run; returns the process exit code: 0 after the hub returns, 1 after an orderly stop
// (Node.js or npm missing, a Node-package agent that cannot be built), 101 after an
// unrecoverable start-up failure (such as a log file that cannot be opened).
int run_sidecar();

}  // namespace quarn_server
