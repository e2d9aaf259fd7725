#include "quarn/app_state.h"

#include "quarn/framework/log.h"
#include "quarn/logging.h"

namespace quarn {

std::shared_ptr<AppState> AppState::create() {
  framework::log::info(kAppTarget, "[APP] Creating App state...");
  return std::make_shared<AppState>();
}

}  // namespace quarn
