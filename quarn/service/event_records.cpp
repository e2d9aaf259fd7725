/*
 * Turns event records into two forms: a one-line debug text for the log and the JSON payload for
 * the web UI. The functions are pure: each reads one record, shares no state with the others and
 * can be called in any order. The JSON key names are spelled out here apart from the record tables
 * in the header, so a renamed key has to change in both places. An empty optional prints as "None"
 * in the text; in the JSON its key is either left out or set to null, depending on the field.
 */
#include "quarn/service/event_records.h"

#include <fmt/format.h>

namespace quarn::service {

std::string debug_form(const TerminalOutputEvent& e) {
  return fmt::format("TerminalOutputEvent {{ terminal_id: {:?}, chunk: {:?}, is_incremental: {}, timestamp: {}, "
                     "replace: {} }}",
                     e.terminal_id, e.chunk, e.is_incremental, optional_debug(e.timestamp), e.replace);
}

std::string debug_form(const TerminalExitEvent& e) {
  return fmt::format("TerminalExitEvent {{ terminal_id: {:?}, exit_code: {}, signal: {}, timestamp: {} }}", e.terminal_id,
                     optional_debug(e.exit_code), optional_debug(e.signal), optional_debug(e.timestamp));
}

std::string debug_form(const ModelProxyEvent& e) {
  std::string headers = "None";
  // A present but empty list gives "Some([])", distinct from "None"; two pairs give Some([("a",
  // "1"), ("b", "2")]).
  if (e.headers) {
    headers = "Some([";
    for (std::size_t i = 0; i < e.headers->size(); ++i) {
      const auto& [name, value] = (*e.headers)[i];
      headers += fmt::format("{}({:?}, {:?})", i == 0 ? "" : ", ", name, value);
    }
    headers += "])";
  }
  return fmt::format(
      "ModelProxyEvent {{ event_type: {:?}, id: {}, method: {}, path: {}, status: {}, headers: {}, error: {} }}",
      e.event_type, e.id, optional_debug(e.method), optional_debug(e.path), optional_debug(e.status), headers,
      optional_debug(e.error));
}

nlohmann::json to_json(const TerminalOutputEvent& e) {
  nlohmann::json out{{"terminalId", e.terminal_id}, {"chunk", e.chunk}, {"isIncremental", e.is_incremental}};
  if (e.timestamp) out["timestamp"] = *e.timestamp;
  // Sent only when true, so a receiver must read a missing key as false.
  if (e.replace) out["replace"] = true;
  return out;
}

nlohmann::json to_json(const TerminalExitEvent& e) {
  // The exit code and signal keep their keys and carry null when empty, while an empty timestamp
  // drops its key.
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
    // Pairs in an array, not an object, keep the header order and repeated names; an empty list
    // stays [].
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
