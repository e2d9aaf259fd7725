/*
 * Builds the managed state and gives it to the application, then registers the session store
 * inside it again as the service's recorder, so both are one object.
 */
#include "quarn/app_state.h"

#include "quarn/framework/log.h"
#include "quarn/logging.h"
#if defined(QUARN_HAS_CHANGE_TRACKING)
#include "quarn/tracking/tracking_host.h"
#endif

namespace quarn {

std::shared_ptr<AppState> AppState::create() {
  framework::log::info(kAppTarget, "[APP] Creating App state...");
  return std::make_shared<AppState>();
}

std::shared_ptr<AppState> register_app_state(framework::App& app) {
  auto state = AppState::create();
  framework::log::info(kLibTarget, "[INIT] Registering App state with the application");
  app.manage(state);
  // The template argument registers the store under the interface type.
  app.manage<service::SessionUpdateRecorder>(state->sessions);
#if defined(QUARN_HAS_CHANGE_TRACKING)
  // Tool calls reach the change tracking from the service's first update on.
  tracking::register_change_tracking(app);
#endif
  return state;
}

}  // namespace quarn
