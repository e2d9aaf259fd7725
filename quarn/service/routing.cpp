/*
 * Sorts agent ids into types by substring and keeps the session routes behind one mutex, handing
 * out copies, so a route fetched before forget_instance still shows the old instance id
 * afterwards.
 */
#include "quarn/service/routing.h"

namespace quarn::service {

std::string agent_type_for(std::string_view agent_id) {
  // The first match wins: "claude-codex" gives "claude-code" although it also contains "codex".
  if (agent_id.find("claude") != std::string_view::npos) return "claude-code";
  if (agent_id.find("gemini") != std::string_view::npos) return "gemini-cli";
  if (agent_id.find("codex") != std::string_view::npos) return "codex";
  return "custom";
}

void RoutingMaps::record_session(const std::string& session_id, SessionRoute route) {
  std::lock_guard lock(mutex_);
  sessions_.insert_or_assign(session_id, std::move(route));
}

std::optional<SessionRoute> RoutingMaps::session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::string RoutingMaps::agent_id_or(std::string_view session_id, std::string_view fallback) const {
  std::lock_guard lock(mutex_);
  const auto it = sessions_.find(session_id);
  return it == sessions_.end() ? std::string(fallback) : it->second.agent_id;
}

void RoutingMaps::forget_instance(std::string_view instance_id) {
  // An empty id could match only routes whose instance id is already empty, so there is nothing to
  // clear.
  if (instance_id.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& [id, route] : sessions_) {
    if (route.instance_id == instance_id) route.instance_id.clear();
  }
}

}  // namespace quarn::service
