// The change tracking inside the running program: its TrackingHost on the framework's application
// handle, and the agent service's ToolCallTracker, registered in the managed state at start-up so
// that the tool calls of every agent session reach the process-wide ACP watcher service.
//
// Thread safety: both may be used from any thread, as the application handle may.
#pragma once

#include <memory>

#include "quarn/framework/app.h"
#include "quarn/tracking/acp_file_watcher.h"

namespace quarn::tracking {

class AppTrackingHost : public TrackingHost {
 public:
  explicit AppTrackingHost(framework::AppHandle app) : app_(std::move(app)) {}
  base::Status emit(std::string_view event, const nlohmann::json& payload) override;
  boost::asio::thread_pool& blocking_pool() override;

 private:
  framework::AppHandle app_;
};

// Registers the agent service's ToolCallTracker. Once, before the service starts.
void register_change_tracking(framework::App& app);

}  // namespace quarn::tracking
