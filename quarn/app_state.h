// The program's managed application state: the session history store, which the agent service
// records every session update into (sync_init.cpp registers the same store as the service's
// recorder).
#pragma once

#include <memory>

#include "quarn/agent/session_store.h"
#include "quarn/framework/app.h"

namespace quarn {

struct AppState {
  // The one session history store of the program; never replaced.
  const std::shared_ptr<agent::SessionStore> sessions = std::make_shared<agent::SessionStore>();

  static std::shared_ptr<AppState> create();
};

// Creates the application state and registers it in the managed state, together with its store
// as the agent service's SessionUpdateRecorder, so that what the service records is what the
// application state holds, and the change tracking as its ToolCallTracker. Once, before the
// service starts.
std::shared_ptr<AppState> register_app_state(framework::App& app);

}  // namespace quarn
