// The change tracking inside the running program: its TrackingHost on the framework's application
// handle, and the agent service's ToolCallTracker, registered in the managed state at start-up so
// that the tool calls of every agent session reach the process-wide ACP watcher service.
//
// Thread safety: both may be used from any thread, as the application handle may.
#pragma once

#include <functional>
#include <memory>

#include "quarn/framework/app.h"
#include "quarn/tracking/acp_file_watcher.h"

namespace quarn::service {
class ToolCallTracker;
}

namespace quarn::tracking {

class AppTrackingHost : public TrackingHost {
 public:
  explicit AppTrackingHost(framework::AppHandle app) : app_(std::move(app)) {}
  base::Status emit(std::string_view event, const nlohmann::json& payload) override;
  base::Status emit_json_text(std::string_view event, std::string json_text) override;
  boost::asio::thread_pool& blocking_pool() override;

 private:
  framework::AppHandle app_;
};

// The agent service's ToolCallTracker over `service`: announced calls go into its cache, and each
// completed one is processed with the host that `host` gives at that moment (none: the program is
// ending, and the call is dropped).
std::shared_ptr<service::ToolCallTracker> make_tool_call_tracker(
    AcpFileWatcherService& service, std::function<std::shared_ptr<TrackingHost>()> host);

// Registers the agent service's ToolCallTracker over the process-wide ACP watcher service, and the
// owners of the watches that pages start (watcher_owners.h). Once, before the service starts.
void register_change_tracking(framework::App& app);

}  // namespace quarn::tracking
