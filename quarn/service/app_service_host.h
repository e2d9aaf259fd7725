// The agent service inside the running desktop program: its ServiceHost on the framework's
// application handle, and the start-up step that creates the service.
//
// Session updates are recorded by whichever SessionUpdateRecorder the program has put into its
// managed state, and tool calls go to the managed ToolCallTracker; either may be absent (the
// updates are then only shown).
//
// Thread safety: the host may be used from any thread, as the application handle may.
#pragma once

#include <filesystem>
#include <memory>

#include "quarn/framework/app.h"
#include "quarn/service/quarn_service.h"
#include "quarn/service/service_host.h"

namespace quarn::service {

class AppServiceHost : public ServiceHost {
 public:
  explicit AppServiceHost(framework::AppHandle app) : app_(std::move(app)) {}

  base::Status emit(std::string_view event, const nlohmann::json& payload) override;
  base::Status emit_json_text(std::string_view event, std::string json_text) override;
  base::Result<std::filesystem::path> resource_dir() const override;
  std::shared_ptr<SessionUpdateRecorder> session_recorder() override;
  std::shared_ptr<ToolCallTracker> tool_call_tracker() override;

 private:
  framework::AppHandle app_;
};

// How the "agent-session-update" events of one stream join while they wait for the page: two
// text pieces of the same kind (answer or thought), agent and session, alike in every other field,
// go as one piece with both texts.
framework::EventJoin session_update_join();

// Starts the agent service for `sidecar` and registers it in the managed state. Fails only when
// the service thread cannot be started.
base::Result<std::shared_ptr<QuarnService>> start_agent_service(framework::App& app, std::filesystem::path sidecar);

}  // namespace quarn::service
