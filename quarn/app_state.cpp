#include "quarn/app_state.h"

#include "quarn/framework/log.h"
#include "quarn/logging.h"

namespace quarn {

std::shared_ptr<AppState> AppState::create() {
  framework::log::info(kAppTarget, "[APP] Creating App state...");
  return std::make_shared<AppState>();
}

std::shared_ptr<AppState> register_app_state(framework::App& app) {
  auto state = AppState::create();
  framework::log::info(kLibTarget, "[INIT] Registering App state with the application");
  app.manage(state);
  app.manage<service::SessionUpdateRecorder>(state->sessions);
  return state;
}

}  // namespace quarn
