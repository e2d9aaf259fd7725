// The records of the quarn/ extension methods: the `params` the sidecar reads and the `result`s it
// writes, plus the one extension notification it receives (quarn/claude_session_init). Each record
// is a plain struct whose field table drives the strict record reader and writer of
// base/json_record.h: read with `base::json::read_record<R>(params_text)`, write with
// `base::json::write_record(record)` (compact, keys in the declared order, absent optional fields
// left out). Records only: what each method does is the hub's business.
//
// Protocol records that travel inside these results (agent capabilities, auth methods, session
// modes) are carried as the exact JSON text the protocol layer wrote for them, so they go out in
// their own declared order, unchanged.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.h"
#include "acp-ext/meta.h"

namespace acp_ext {

using Meta = std::optional<nlohmann::json>;  // "_meta": any JSON value; null and missing are absent
using EnvPairList = std::vector<std::pair<std::string, std::string>>;

// ---- Requests ---------------------------------------------------------------------------------

struct ListAgentsRequest {
  Meta meta;
};
struct ListSessionsAllRequest {
  Meta meta;
};
struct GetAgentInfoRequest {
  std::string agent_instance_id;  // the agent instance to describe
  Meta meta;
};
struct GetSessionModesRequest {
  std::string session_id;  // the protocol session whose modes are asked for
  Meta meta;
};
struct RemoveSessionRequest {
  std::string session_id;  // the protocol session whose Claude Code session file is removed
  Meta meta;
};
struct ListSessionsForProjectRequest {
  std::string project_path;               // the project folder whose past sessions are listed
  std::optional<std::string> agent_type;  // one agent type only; absent: all
  Meta meta;
};
struct ClaudeLoadSessionHistoryRequest {
  std::string session_id;  // Claude Code's own session id (the name of its session file)
  std::string project_id;  // the project's folder name in Claude Code's projects folder
  Meta meta;
};
// The protocol's authenticate params as the desktop program publishes them for an instance.
struct PublishedAuthenticateRequest {
  std::string method_id;  // "methodId"
  Meta meta;
};
struct SetAuthenticateMethodRequest {
  std::string agent_instance_id;         // the agent instance
  PublishedAuthenticateRequest request;  // remembered for the instance
  Meta meta;
};
struct SetProxyModelRequest {
  Meta meta;                              // carries quarn/agentInstanceId; first for the array form
  std::string schema;                     // upstream dialect by name ("openai", "anthropic")
  std::string url;                        // upstream base URL
  std::optional<std::string> api_key;     // upstream key
  std::map<std::string, std::string> models;  // model names; missing: empty (null is rejected)
};

// The params of quarn/destroy_instance: the instance key read from `params` itself.
base::Result<MetaAgentInstanceId> read_destroy_instance_params(std::string_view params);

// ---- Notification -----------------------------------------------------------------------------

struct ClaudeSessionInitNotification {
  std::string session_id;                        // the protocol session
  std::string claude_session_id;                 // Claude Code's own session id for it
  std::optional<std::string> cwd;                // the session's working folder
  std::optional<std::string> model;              // the model in use
  std::optional<std::string> claude_code_version;  // the agent's version text
};

// ---- Responses --------------------------------------------------------------------------------

enum class AgentKind { NodePackageAgent, CustomAgent };  // "node_package_agent", "custom_agent"

struct CustomAgentInfo {
  std::string command;            // the program that starts the agent
  std::vector<std::string> args;
  EnvPairList env;                // environment variables given to the agent
};
struct NodePackageAgentInfo {
  std::string package;  // npm package name
  std::string entrypoint;
  std::vector<std::string> args;
  EnvPairList env;
};
struct AgentListEntry {
  std::string id;  // the agent id, such as "claude-code"
  AgentKind kind = AgentKind::CustomAgent;
  std::optional<CustomAgentInfo> custom;
  std::optional<NodePackageAgentInfo> node_package;
};
struct ListAgentsResponse {
  std::vector<AgentListEntry> agents;
  Meta meta;
};
struct GetAgentInfoResponse {
  std::string agent_instance_id;
  base::json::RawJson agent_capabilities;           // as the agent reported them on initialize
  std::vector<base::json::RawJson> auth_methods;    // as the agent reported them on initialize
  Meta meta;
};
struct GetSessionModesResponse {
  std::optional<base::json::RawJson> modes;  // the session's SessionModeState
  Meta meta;
};

// One past session as listed (written only, never read back).
struct SessionListEntry {
  std::string file_path;   // full path of the session file
  std::string file_name;   // its last component; empty when there is none
  std::uint64_t file_size = 0;
  std::string last_modified;  // whole seconds since 1970 UTC, decimal
  std::string agent_type;     // "claude-code", "codex" or "gemini-cli"
  std::optional<std::string> project_path;
  std::optional<std::string> session_id;
  std::uint32_t message_count = 0;
  std::optional<double> estimated_cost;  // present only when greater than 0
  std::optional<std::uint64_t> duration_ms;
  std::optional<std::string> model;
  std::optional<std::string> first_message;
  std::optional<std::string> message_timestamp;
  std::vector<std::string> tags;  // one tag: the agent type
};
struct SessionListResponse {
  std::vector<SessionListEntry> sessions;
  Meta meta;
};
struct SessionHistoryResponse {
  std::vector<nlohmann::json> messages;  // each message as the history reader gives it
  Meta meta;
};
struct RemoveSessionResponse {
  bool success = false;
  std::optional<std::string> claude_session_id;  // the Claude Code session the session mapped to
  Meta meta;
};
struct SetProxyModelResponse {
  Meta meta;
};

// The acknowledgement of quarn/authenticate, quarn/set_authenticate_method and
// quarn/destroy_instance: a generic object, so its keys go out in byte order.
std::string ok_response_text();  // {"_meta":null,"ok":true}

}  // namespace acp_ext

// ---- Field tables -----------------------------------------------------------------------------

// AgentKind travels as its wire name.
template <>
struct base::json::Codec<acp_ext::AgentKind> {
  static base::Status read(Reader& r, acp_ext::AgentKind& out);
  static void write(acp_ext::AgentKind kind, std::string& out);
};


#define QUARN_RECORD(Type, ...)                                     \
  template <>                                                       \
  struct base::json::RecordTable<acp_ext::Type> {                   \
    using R = acp_ext::Type;                                        \
    static constexpr std::string_view name = #Type;                 \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);    \
  }

QUARN_RECORD(ListAgentsRequest, base::json::field("_meta", &R::meta));
QUARN_RECORD(ListSessionsAllRequest, base::json::field("_meta", &R::meta));
QUARN_RECORD(GetAgentInfoRequest, base::json::field("agentInstanceId", &R::agent_instance_id),
             base::json::field("_meta", &R::meta));
QUARN_RECORD(GetSessionModesRequest, base::json::field("sessionId", &R::session_id), base::json::field("_meta", &R::meta));
QUARN_RECORD(RemoveSessionRequest, base::json::field("sessionId", &R::session_id), base::json::field("_meta", &R::meta));
QUARN_RECORD(ListSessionsForProjectRequest, base::json::field("projectPath", &R::project_path),
             base::json::field("agentType", &R::agent_type), base::json::field("_meta", &R::meta));
QUARN_RECORD(ClaudeLoadSessionHistoryRequest, base::json::field("sessionId", &R::session_id),
             base::json::field("projectId", &R::project_id), base::json::field("_meta", &R::meta));
QUARN_RECORD(PublishedAuthenticateRequest, base::json::field("methodId", &R::method_id),
             base::json::field("_meta", &R::meta));
QUARN_RECORD(SetAuthenticateMethodRequest, base::json::field("agentInstanceId", &R::agent_instance_id),
             base::json::field("request", &R::request), base::json::field("_meta", &R::meta));
QUARN_RECORD(SetProxyModelRequest, base::json::field("_meta", &R::meta), base::json::field("schema", &R::schema),
             base::json::field("url", &R::url), base::json::field("apiKey", &R::api_key),
             base::json::defaulted("models", &R::models));
QUARN_RECORD(ClaudeSessionInitNotification, base::json::field("sessionId", &R::session_id),
             base::json::field("claudeSessionId", &R::claude_session_id), base::json::field("cwd", &R::cwd),
             base::json::field("model", &R::model), base::json::field("claudeCodeVersion", &R::claude_code_version));
QUARN_RECORD(CustomAgentInfo, base::json::field("command", &R::command), base::json::field("args", &R::args),
             base::json::field("env", &R::env));
QUARN_RECORD(NodePackageAgentInfo, base::json::field("package", &R::package),
             base::json::field("entrypoint", &R::entrypoint), base::json::field("args", &R::args),
             base::json::field("env", &R::env));
QUARN_RECORD(AgentListEntry, base::json::field("id", &R::id), base::json::field("kind", &R::kind),
             base::json::field("custom", &R::custom), base::json::field("nodePackage", &R::node_package));
QUARN_RECORD(ListAgentsResponse, base::json::field("agents", &R::agents), base::json::field("_meta", &R::meta));
QUARN_RECORD(GetAgentInfoResponse, base::json::field("agentInstanceId", &R::agent_instance_id),
             base::json::field("agentCapabilities", &R::agent_capabilities),
             base::json::field("authMethods", &R::auth_methods), base::json::field("_meta", &R::meta));
QUARN_RECORD(GetSessionModesResponse, base::json::field("modes", &R::modes), base::json::field("_meta", &R::meta));
QUARN_RECORD(SessionListEntry, base::json::field("file_path", &R::file_path),
             base::json::field("file_name", &R::file_name), base::json::field("file_size", &R::file_size),
             base::json::field("last_modified", &R::last_modified), base::json::field("agent_type", &R::agent_type),
             base::json::field("project_path", &R::project_path), base::json::field("session_id", &R::session_id),
             base::json::field("message_count", &R::message_count),
             base::json::field("estimated_cost", &R::estimated_cost),
             base::json::field("duration_ms", &R::duration_ms), base::json::field("model", &R::model),
             base::json::field("first_message", &R::first_message),
             base::json::field("message_timestamp", &R::message_timestamp), base::json::field("tags", &R::tags));
QUARN_RECORD(SessionListResponse, base::json::field("sessions", &R::sessions), base::json::field("_meta", &R::meta));
QUARN_RECORD(SessionHistoryResponse, base::json::field("messages", &R::messages),
             base::json::field("_meta", &R::meta));
QUARN_RECORD(RemoveSessionResponse, base::json::field("success", &R::success),
             base::json::field("claudeSessionId", &R::claude_session_id), base::json::field("_meta", &R::meta));
QUARN_RECORD(SetProxyModelResponse, base::json::field("_meta", &R::meta));

#undef QUARN_RECORD

