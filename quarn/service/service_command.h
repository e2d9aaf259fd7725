// The service commands: everything the desktop program asks of the sidecar, as one record per
// kind, each carrying the one-shot sender of its single reply.
//
// The command layer builds a command, queues it on the agent service (QuarnService::request) and
// awaits the reply; the service thread turns each command into one protocol message. A reply is
// the value or an error whose message the web UI shows unchanged.
//
// Plain data: built on any thread, moved to the service thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/records_agent.h"
#include "base/error.h"
#include "base/oneshot.h"

namespace quarn::service {

// Plain success.
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};

template <class T>
using ReplySender = typename base::OneShot<base::Result<T>>::Sender;

// One agent the sidecar can start, and its npm package (its id when it has none).
struct AgentPackageEntry {
  std::string id;
  std::string package;
  friend bool operator==(const AgentPackageEntry&, const AgentPackageEntry&) = default;
};

// The whole answer to session/new.
struct NewSessionResult {
  std::string session_id;
  std::optional<acp::SessionModeState> modes;
  std::optional<acp::SessionModelState> models;
  std::optional<nlohmann::json> meta;
};

// The answer to session/load, without its model state.
struct LoadSessionResult {
  std::string session_id;
  std::optional<acp::SessionModeState> modes;
  std::optional<nlohmann::json> meta;
};

#define QUARN_COMMAND_REPLY(T) \
  using Value = T;             \
  ReplySender<T> reply

struct InitializeAgent {
  std::string agent_id;
  QUARN_COMMAND_REPLY(acp::InitializeResponse);
};
struct DestroyInstance {
  std::string agent_instance_id;
  QUARN_COMMAND_REPLY(Done);
};
struct GetAgentInfo {
  std::string agent_instance_id;
  QUARN_COMMAND_REPLY(nlohmann::json);
};
struct SetAuthenticateMethod {
  std::string agent_instance_id;
  std::string method_id;
  QUARN_COMMAND_REPLY(Done);
};
struct Authenticate {
  std::string agent_instance_id;
  std::string method_id;
  QUARN_COMMAND_REPLY(Done);
};
struct ListAgents {
  QUARN_COMMAND_REPLY(std::vector<AgentPackageEntry>);
};
struct GetSessionModes {
  std::string session_id;
  QUARN_COMMAND_REPLY(std::optional<acp::SessionModeState>);
};
struct NewSession {
  std::string agent_instance_id;
  std::string agent_id;
  std::string project_path;
  std::vector<nlohmann::json> mcp_servers;
  std::optional<nlohmann::json> env;
  QUARN_COMMAND_REPLY(NewSessionResult);
};
struct SetSessionMode {
  std::string session_id;
  std::string mode_id;
  QUARN_COMMAND_REPLY(Done);
};
struct SetSessionModel {
  std::string session_id;
  std::string model_id;
  QUARN_COMMAND_REPLY(Done);
};
struct Prompt {
  std::string agent_instance_id;
  std::string session_id;
  std::vector<nlohmann::json> prompt;  // content blocks, unchanged
  QUARN_COMMAND_REPLY(Done);
};
struct Cancel {
  std::string agent_instance_id;
  std::string session_id;
  QUARN_COMMAND_REPLY(Done);
};
struct ListSessionsAll {
  QUARN_COMMAND_REPLY(std::vector<nlohmann::json>);
};
struct ListSessionsForProject {
  std::string project_path;
  std::optional<std::string> agent_type;
  QUARN_COMMAND_REPLY(std::vector<nlohmann::json>);
};
struct ClaudeLoadSessionHistory {
  std::string session_id;
  std::string project_id;
  QUARN_COMMAND_REPLY(std::vector<nlohmann::json>);
};
struct LoadSession {
  std::string agent_instance_id;
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> claude_session_id;
  std::string project_path;
  std::vector<nlohmann::json> mcp_servers;
  std::optional<nlohmann::json> env;
  QUARN_COMMAND_REPLY(LoadSessionResult);
};
struct SetProxyModel {
  std::string agent_instance_id;
  std::string schema;
  std::string url;
  std::optional<std::string> api_key;  // sent to the sidecar, never logged
  nlohmann::json models;
  QUARN_COMMAND_REPLY(Done);
};
struct UpdateSessionMcpServers {
  std::string session_id;
  std::string action;
  std::vector<nlohmann::json> servers;
  QUARN_COMMAND_REPLY(nlohmann::json);
};
struct RemoveSession {
  std::string session_id;
  QUARN_COMMAND_REPLY(nlohmann::json);
};
struct RevertToMessage {
  std::string session_id;
  std::string claude_session_id;
  std::string cwd;
  std::optional<std::uint64_t> conversation_index;
  std::optional<std::uint64_t> message_position;
  QUARN_COMMAND_REPLY(nlohmann::json);
};
struct GetSessionMessages {
  std::string claude_session_id;
  std::string cwd;
  QUARN_COMMAND_REPLY(nlohmann::json);
};

#undef QUARN_COMMAND_REPLY

using ServiceCommand =
    std::variant<InitializeAgent, DestroyInstance, GetAgentInfo, SetAuthenticateMethod, Authenticate, ListAgents,
                 GetSessionModes, NewSession, SetSessionMode, SetSessionModel, Prompt, Cancel, ListSessionsAll,
                 ListSessionsForProject, ClaudeLoadSessionHistory, LoadSession, SetProxyModel,
                 UpdateSessionMcpServers, RemoveSession, RevertToMessage, GetSessionMessages>;

// The text the command layer shows when the service cannot take or answer a command.
inline constexpr const char* kChannelClosedText = "channel closed";

}  // namespace quarn::service
