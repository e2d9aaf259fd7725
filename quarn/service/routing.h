// Which agent, agent instance and workspace serve each session, as the service commands learn it.
//
// A successful session/new or session/load records its session; the desktop client role reads the
// agent id for its web-UI events and the workspace for the backups of agent writes; mode and model
// changes go to the instance that owns the session. When an instance is destroyed, or its agent
// process exits, its sessions lose their instance, so that nothing more is sent to an instance
// that is gone; the agent id stays, for the events of updates still on their way.
//
// Thread safety: every member may be called from any thread; one mutex, held only while a value
// is copied in or out, never across a wait.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::service {

// "claude-code", "gemini-cli", "codex" or "custom", by case-sensitive substring tests in that order.
std::string agent_type_for(std::string_view agent_id);

struct SessionRoute {
  std::string agent_id;
  std::string agent_type;
  std::string instance_id;  // empty once the instance is gone
  std::string cwd;          // the session's workspace folder
};

class RoutingMaps {
 public:
  // Records (or replaces) the route of a session.
  void record_session(const std::string& session_id, SessionRoute route);
  std::optional<SessionRoute> session(std::string_view session_id) const;
  // The agent id of a session, or `fallback` for a session the service never opened.
  std::string agent_id_or(std::string_view session_id, std::string_view fallback) const;
  // The sessions of this instance lose their instance.
  void forget_instance(std::string_view instance_id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, SessionRoute, std::less<>> sessions_;
};

}  // namespace quarn::service
