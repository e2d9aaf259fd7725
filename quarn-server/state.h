// The sidecar's process-wide state. Start-up creates it once and registers the agent descriptors;
// then every holder (the hub's handler toward the desktop program, each handler toward a child
// agent, each agent instance's thread, the spawning code) works on its own copy. A copy carries the
// fixed values (data folder, start time, debug flag) by value and shares the ten maps, so a write
// through any copy is seen at once through all of them.
//
// Thread-safety: every accessor takes one map's lock for one operation and the copy of its result,
// and never two locks at once, so it may be called from any thread, including inside coroutines
// (no lock is ever held across a suspension point). Results are copies, never references into a map.
//
// The protocol records (modes, capabilities, auth methods, authentication requests) and agent
// instances are held through shared pointers to immutable values: a lookup then copies a pointer,
// not a record, and this header does not need their definitions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "acp-ext/shared_id.h"
#include "quarn-server/locked_map.h"

namespace acp {
struct SessionModeState;
struct AgentCapabilities;
struct AuthMethod;
struct AuthenticateRequest;
}  // namespace acp

namespace quarn_server {

class AgentDescriptor;
class AgentInstance;

using acp_ext::AgentId;
using acp_ext::AgentInstanceId;
using SessionId = std::string;

// The Claude Code session behind a protocol session, as the child announced it.
struct ClaudeSession {
  std::string claude_session_id;
  std::string cwd;
  friend bool operator==(const ClaudeSession&, const ClaudeSession&) = default;
};

// What a child agent declared in its initialize reply.
struct InstanceInfo {
  std::shared_ptr<const acp::AgentCapabilities> capabilities;
  std::shared_ptr<const std::vector<acp::AuthMethod>> auth_methods;
};

// The tool call that shows a terminal's output.
struct TerminalToolCall {
  std::string tool_call_id;
  SessionId session_id;
  AgentInstanceId instance_id;
  friend bool operator==(const TerminalToolCall&, const TerminalToolCall&) = default;
};

class ServerState {
 public:
  ServerState(bool debug, std::filesystem::path data_dir, std::uint64_t start_time);
  // Copies share the maps (see the file comment).
  ServerState(const ServerState&) = default;
  ServerState& operator=(const ServerState&) = default;

  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint64_t start_time() const { return start_time_; }
  bool debug() const { return debug_; }

  // descriptors: filled at start-up only.
  void state_register_descriptor(const AgentId& id, std::shared_ptr<AgentDescriptor> descriptor);
  std::shared_ptr<AgentDescriptor> state_find_descriptor(const AgentId& id) const;
  std::vector<AgentId> state_list_agent_ids() const;
  std::vector<std::pair<AgentId, std::shared_ptr<AgentDescriptor>>> state_list_descriptors() const;

  // instances: the only map besides claude_sessions with a removal.
  std::shared_ptr<AgentInstance> state_get_instance(const AgentInstanceId& id) const;
  void state_insert_instance(const AgentInstanceId& id, std::shared_ptr<AgentInstance> instance);
  std::shared_ptr<AgentInstance> state_remove_instance(const AgentInstanceId& id);

  void state_set_instance_agent(const AgentInstanceId& id, const AgentId& agent);
  std::optional<AgentId> state_get_instance_agent(const AgentInstanceId& id) const;

  void state_map_session(const SessionId& session, const AgentInstanceId& instance);
  std::optional<AgentInstanceId> state_session_instance(const SessionId& session) const;

  void state_set_claude_session(const SessionId& session, std::string claude_session_id, std::string cwd);
  std::optional<ClaudeSession> state_get_claude_session(const SessionId& session) const;
  std::optional<ClaudeSession> state_remove_claude_session(const SessionId& session);

  void state_set_session_modes(const SessionId& session, std::shared_ptr<const acp::SessionModeState> modes);
  std::shared_ptr<const acp::SessionModeState> state_get_session_modes(const SessionId& session) const;
  // Replaces the stored modes by `change(copy of them)` when the session has modes; stores nothing
  // otherwise. The change runs under the map's lock: it must only edit the record it is given.
  // (The current-mode update of a child's mode notification is this with the mode id set.)
  template <class Change>
  void state_set_current_mode(const SessionId& session, Change&& change) {
    session_modes_->update(session, [&](std::shared_ptr<const acp::SessionModeState>& stored) {
      stored = change(*stored);
    });
  }

  void state_set_session_cwd(const SessionId& session, std::filesystem::path cwd);
  std::optional<std::filesystem::path> state_get_session_cwd(const SessionId& session) const;

  void state_set_instance_info(const AgentInstanceId& id, InstanceInfo info);
  std::optional<InstanceInfo> state_get_instance_info(const AgentInstanceId& id) const;

  void state_set_auth_method(const AgentInstanceId& id, std::shared_ptr<const acp::AuthenticateRequest> request);
  std::shared_ptr<const acp::AuthenticateRequest> state_get_auth_method(const AgentInstanceId& id) const;

  void state_track_tool_call_terminal(const std::string& terminal_id, TerminalToolCall call);
  std::optional<TerminalToolCall> state_get_terminal_tool_call(const std::string& terminal_id) const;

 private:
  template <class K, class V>
  using Shared = std::shared_ptr<LockedMap<K, V>>;

  std::filesystem::path data_dir_;
  Shared<AgentId, std::shared_ptr<AgentDescriptor>> descriptors_;
  Shared<AgentInstanceId, std::shared_ptr<AgentInstance>> instances_;
  Shared<AgentInstanceId, AgentId> instance_agents_;
  Shared<SessionId, AgentInstanceId> session_instances_;
  Shared<SessionId, ClaudeSession> claude_sessions_;
  Shared<SessionId, std::shared_ptr<const acp::SessionModeState>> session_modes_;
  Shared<SessionId, std::filesystem::path> session_cwds_;
  Shared<AgentInstanceId, InstanceInfo> instance_infos_;
  Shared<AgentInstanceId, std::shared_ptr<const acp::AuthenticateRequest>> instance_auth_;
  Shared<std::string, TerminalToolCall> terminal_tool_calls_;
  std::uint64_t start_time_;
  bool debug_;
};

// The names of the shared-state operations as the rest of the sidecar knows them.
inline ServerState server_state_new(bool debug, std::filesystem::path data_dir, std::uint64_t start_time) {
  return ServerState(debug, std::move(data_dir), start_time);
}
inline ServerState clone_server_state(const ServerState& state) { return state; }

}  // namespace quarn_server
