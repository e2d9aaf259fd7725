// Routing metadata of the quarn/ extension layer. The desktop program names the agent to start,
// the agent instance a request is for and extra environment for a session through three keys of
// a message's `_meta` object; the sidecar marks what it sends on behalf of an instance with the
// instance key. This file holds the readers (with the exact errors peers see) and the writers.
//
// All functions are pure and callable from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "acp-ext/shared_id.h"
#include "base/error.h"

namespace acp_ext {

inline constexpr std::string_view kMetaAgentIdKey = "quarn/agentId";
inline constexpr std::string_view kMetaAgentInstanceIdKey = "quarn/agentInstanceId";
inline constexpr std::string_view kMetaEnvKey = "quarn/env";

struct MetaAgentId {
  AgentId agent_id;  // "quarn/agentId": the agent to start
};

struct MetaAgentInstanceId {
  AgentInstanceId agent_instance_id;  // "quarn/agentInstanceId": the instance addressed
};

struct MetaEnv {
  // "quarn/env": variable name -> value exactly as received (any JSON), passed on unchanged.
  std::unordered_map<std::string, nlohmann::json> env;
};

// The protocol errors of the extension layer: always with a detail text as the JSON string data.
base::Error internal_error(std::string_view detail);   // -32603 "Internal error"
base::Error method_not_found(std::string_view detail);  // -32601 "Method not found"
base::Error invalid_params(std::string_view detail);    // -32602 "Invalid params"

// 16 bytes from the system's cryptographically secure generator, as 32 lower-case hex digits.
AgentInstanceId new_agent_instance_id();

// Each reader takes the `_meta` value of a message (absent and JSON null are the same). It
// accepts an object holding the key with a value of the right type (other members ignored), or
// a one-element array holding such a value.
base::Result<MetaAgentId> read_meta_agent_id(std::optional<nlohmann::json> meta);
base::Result<MetaAgentInstanceId> read_meta_agent_instance_id(std::optional<nlohmann::json> meta);
base::Result<MetaEnv> read_meta_env(std::optional<nlohmann::json> meta);

// {"quarn/agentInstanceId": id}
nlohmann::json meta_with_agent_instance_id(const AgentInstanceId& id);
// {"quarn/env": {...}}
nlohmann::json meta_with_env(MetaEnv env);

}  // namespace acp_ext
