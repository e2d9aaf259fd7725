#include "quarn/service/event_records.h"

namespace quarn::service {

nlohmann::json to_json(const TerminalOutputEvent& e) {
  nlohmann::json out{{"terminalId", e.terminal_id}, {"chunk", e.chunk}, {"isIncremental", e.is_incremental}};
  if (e.timestamp) out["timestamp"] = *e.timestamp;
  if (e.replace) out["replace"] = true;
  return out;
}

nlohmann::json to_json(const TerminalExitEvent& e) {
  nlohmann::json out{{"terminalId", e.terminal_id},
                     {"exitCode", e.exit_code ? nlohmann::json(*e.exit_code) : nlohmann::json(nullptr)},
                     {"signal", e.signal ? nlohmann::json(*e.signal) : nlohmann::json(nullptr)}};
  if (e.timestamp) out["timestamp"] = *e.timestamp;
  return out;
}

nlohmann::json to_json(const ModelProxyEvent& e) {
  nlohmann::json out{{"type", e.event_type}, {"id", e.id}};
  if (e.method) out["method"] = *e.method;
  if (e.path) out["path"] = *e.path;
  if (e.status) out["status"] = *e.status;
  if (e.headers) {
    auto list = nlohmann::json::array();
    for (const auto& [name, value] : *e.headers) list.push_back(nlohmann::json::array({name, value}));
    out["headers"] = std::move(list);
  }
  if (e.error) out["error"] = *e.error;
  return out;
}

nlohmann::json to_json(const ClaudeSessionInitEvent& e) {
  nlohmann::json out{{"sessionId", e.session_id}, {"claudeSessionId", e.claude_session_id}};
  if (e.cwd) out["cwd"] = *e.cwd;
  if (e.model) out["model"] = *e.model;
  if (e.claude_code_version) out["claudeCodeVersion"] = *e.claude_code_version;
  return out;
}

nlohmann::json to_json(const AgentInstanceUpdateEvent& e) {
  const auto& u = e.update;
  return {{"agentInstanceId", e.agent_instance_id},
          {"update",
           {{"agentInstanceUpdate", u.agent_instance_update},
            {"exitCode", u.exit_code ? nlohmann::json(*u.exit_code) : nlohmann::json(nullptr)}}}};
}

}  // namespace quarn::service
