/*
 * Builds the shared maps once and implements each accessor as a single operation on a single map.
 * Lookups that span maps are made by the caller in steps, for example session to instance id and
 * then id to instance, and another thread may change either map between the steps. Tables that
 * hold shared pointers report an absent key as null; the others report it as an empty optional.
 */
#include "quarn-server/state.h"

namespace quarn_server {

namespace {
template <class K, class V>
std::shared_ptr<LockedMap<K, V>> new_map() {
  return std::make_shared<LockedMap<K, V>>();
}
}  // namespace

// Every map pointer is set here and no accessor checks it. The class declares only copy
// operations, so even a std::move of a state copies these pointers and leaves the source usable.
ServerState::ServerState(bool debug, std::filesystem::path data_dir, std::uint64_t start_time)
    : data_dir_(std::move(data_dir)),
      descriptors_(new_map<AgentId, std::shared_ptr<AgentDescriptor>>()),
      instances_(new_map<AgentInstanceId, std::shared_ptr<AgentInstance>>()),
      instance_agents_(new_map<AgentInstanceId, AgentId>()),
      session_instances_(new_map<SessionId, AgentInstanceId>()),
      claude_sessions_(new_map<SessionId, ClaudeSession>()),
      session_modes_(new_map<SessionId, std::shared_ptr<const acp::SessionModeState>>()),
      session_cwds_(new_map<SessionId, std::filesystem::path>()),
      instance_infos_(new_map<AgentInstanceId, InstanceInfo>()),
      instance_auth_(new_map<AgentInstanceId, std::shared_ptr<const acp::AuthenticateRequest>>()),
      terminal_tool_calls_(new_map<std::string, TerminalToolCall>()),
      start_time_(start_time),
      debug_(debug) {}

void ServerState::state_register_descriptor(const AgentId& id, std::shared_ptr<AgentDescriptor> descriptor) {
  descriptors_->set(id, std::move(descriptor));
}
// Null means an unknown agent; start_instance then lists the registered ids in its error.
std::shared_ptr<AgentDescriptor> ServerState::state_find_descriptor(const AgentId& id) const {
  return descriptors_->get(id).value_or(nullptr);
}
std::vector<AgentId> ServerState::state_list_agent_ids() const { return descriptors_->keys(); }
std::vector<std::pair<AgentId, std::shared_ptr<AgentDescriptor>>> ServerState::state_list_descriptors() const {
  return descriptors_->entries();
}

std::shared_ptr<AgentInstance> ServerState::state_get_instance(const AgentInstanceId& id) const {
  return instances_->get(id).value_or(nullptr);
}
void ServerState::state_insert_instance(const AgentInstanceId& id, std::shared_ptr<AgentInstance> instance) {
  instances_->set(id, std::move(instance));
}
// Drops only the instance entry: its agent, info, authentication request and session mappings
// stay. A session can therefore still yield an id for which state_get_instance returns null. The
// caller receives the pointer the map held.
std::shared_ptr<AgentInstance> ServerState::state_remove_instance(const AgentInstanceId& id) {
  return instances_->remove(id).value_or(nullptr);
}

// register_instance calls this after inserting the instance, so a reader in between can find an
// instance that has no agent yet.
void ServerState::state_set_instance_agent(const AgentInstanceId& id, const AgentId& agent) {
  instance_agents_->set(id, agent);
}
std::optional<AgentId> ServerState::state_get_instance_agent(const AgentInstanceId& id) const {
  return instance_agents_->get(id);
}

void ServerState::state_map_session(const SessionId& session, const AgentInstanceId& instance) {
  session_instances_->set(session, instance);
}
std::optional<AgentInstanceId> ServerState::state_session_instance(const SessionId& session) const {
  return session_instances_->get(session);
}

// Both strings go in as one record, so a reader cannot pair a new id with an old folder.
void ServerState::state_set_claude_session(const SessionId& session, std::string claude_session_id, std::string cwd) {
  claude_sessions_->set(session, ClaudeSession{std::move(claude_session_id), std::move(cwd)});
}
std::optional<ClaudeSession> ServerState::state_get_claude_session(const SessionId& session) const {
  return claude_sessions_->get(session);
}
std::optional<ClaudeSession> ServerState::state_remove_claude_session(const SessionId& session) {
  return claude_sessions_->remove(session);
}

// The pointer must not be null, because state_set_current_mode dereferences what is stored.
void ServerState::state_set_session_modes(const SessionId& session, std::shared_ptr<const acp::SessionModeState> modes) {
  session_modes_->set(session, std::move(modes));
}
// A snapshot: a later mode change swaps the stored pointer and leaves this record as it was.
std::shared_ptr<const acp::SessionModeState> ServerState::state_get_session_modes(const SessionId& session) const {
  return session_modes_->get(session).value_or(nullptr);
}

void ServerState::state_set_session_cwd(const SessionId& session, std::filesystem::path cwd) {
  session_cwds_->set(session, std::move(cwd));
}
std::optional<std::filesystem::path> ServerState::state_get_session_cwd(const SessionId& session) const {
  return session_cwds_->get(session);
}

void ServerState::state_set_instance_info(const AgentInstanceId& id, InstanceInfo info) {
  instance_infos_->set(id, std::move(info));
}
// Empty for an instance registered while waiting for sign-in, since start_instance stores the info
// only after a successful initialize.
std::optional<InstanceInfo> ServerState::state_get_instance_info(const AgentInstanceId& id) const {
  return instance_infos_->get(id);
}

void ServerState::state_set_auth_method(const AgentInstanceId& id, std::shared_ptr<const acp::AuthenticateRequest> request) {
  instance_auth_->set(id, std::move(request));
}
std::shared_ptr<const acp::AuthenticateRequest> ServerState::state_get_auth_method(const AgentInstanceId& id) const {
  return instance_auth_->get(id).value_or(nullptr);
}

// The record carries its session and instance ids, so the terminal id alone leads back to both.
void ServerState::state_track_tool_call_terminal(const std::string& terminal_id, TerminalToolCall call) {
  terminal_tool_calls_->set(terminal_id, std::move(call));
}
std::optional<TerminalToolCall> ServerState::state_get_terminal_tool_call(const std::string& terminal_id) const {
  return terminal_tool_calls_->get(terminal_id);
}

}  // namespace quarn_server
