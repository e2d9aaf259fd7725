/*
 * Connects the agent service to the desktop application. Host calls are passed on to the
 * application handle, and the recorder and tracker are looked up in the managed state at each
 * call, so nothing is cached here. Start-up creates the service on such a host, then registers it
 * and the rule for joining waiting session updates.
 */
#include "quarn/service/app_service_host.h"

#include "quarn/framework/log.h"
#include "quarn/service/client_role.h"
#include "quarn/service/file_access.h"

namespace quarn::service {

base::Status AppServiceHost::emit(std::string_view event, const nlohmann::json& payload) {
  return app_->emit(event, payload);
}

base::Status AppServiceHost::emit_json_text(std::string_view event, std::string json_text) {
  return app_->emit_json_text(event, std::move(json_text));
}

base::Result<std::filesystem::path> AppServiceHost::resource_dir() const { return app_->paths().resource(); }

std::shared_ptr<SessionUpdateRecorder> AppServiceHost::session_recorder() {
  return app_->try_state<SessionUpdateRecorder>();
}

std::shared_ptr<ToolCallTracker> AppServiceHost::tool_call_tracker() { return app_->try_state<ToolCallTracker>(); }

framework::EventJoin session_update_join() {
  static const nlohmann::json::json_pointer kind("/response/update/sessionUpdate");
  static const nlohmann::json::json_pointer content_type("/response/update/content/type");
  return {nlohmann::json::json_pointer("/response/update/content/text"), [](const nlohmann::json& p) {
            // Both members are checked first because `at` throws on a missing one; an event
            // without them is simply not joined.
            if (!p.contains(kind) || !p.contains(content_type) || p.at(content_type) != "text") return false;
            const auto& k = p.at(kind);
            return k == "agent_message_chunk" || k == "agent_thought_chunk";
          }};
}

base::Result<std::shared_ptr<QuarnService>> start_agent_service(framework::App& app, std::filesystem::path sidecar) {
  ServiceOptions options;
  options.sidecar = std::move(sidecar);
  auto service = QuarnService::create(std::make_shared<AppServiceHost>(app.handle()), std::move(options));
  // On failure nothing has been registered yet, so there is no state to undo.
  if (!service) return service;
  framework::log::info(kServiceTarget, "[QUARN] Registering QuarnService with the application");
  app.manage(*service);
  app.join_events(std::string(kAgentSessionUpdateEvent), session_update_join());
  return service;
}

}  // namespace quarn::service
