/*
 * Looks the agent service up in the managed state; a null handle gives null.
 */
#include "quarn/agent/service_bridge.h"

namespace quarn::agent {

std::shared_ptr<service::QuarnService> service_of(const framework::AppHandle& app) {
  if (!app) return nullptr;
  return app->try_state<service::QuarnService>();
}

}  // namespace quarn::agent
