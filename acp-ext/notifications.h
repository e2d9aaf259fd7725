// The extension notifications the sidecar sends to the desktop program outside any request: an
// agent process that ended on its own, and the traffic of an instance's model proxy. The params
// are written once as compact JSON text in a fixed member order; the protocol layer puts that text
// into the message as it stands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp-ext/shared_id.h"

namespace acp_ext {

// Names as given to the protocol layer; each travels with one more leading underscore.
inline constexpr std::string_view kAgentInstanceUpdateMethod = "quarn/agent_instance_update";
inline constexpr std::string_view kModelProxyEventMethod = "_quarn/model_proxy_event";
inline constexpr std::string_view kTerminalOutputMethod = "_quarn/terminal_output";
inline constexpr std::string_view kTerminalExitMethod = "_quarn/terminal_exit";

// The one kind of instance update: the agent process ended; its exit code when one is known.
struct AgentInstanceExit {
  std::optional<std::int32_t> exit_code;
};
using AgentInstanceUpdate = std::variant<AgentInstanceExit>;

struct AgentInstanceUpdateNotification {
  AgentInstanceId agent_instance_id;
  AgentInstanceUpdate update;
  std::optional<nlohmann::json> meta;  // "_meta"; left out when absent
};

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// A request seen by the model proxy, either from the agent or sent upstream.
struct ProxyRequestFields {
  std::uint64_t id = 0;  // the exchange this event belongs to
  std::string path;
  std::string method;
  HeaderPairs headers;
  std::optional<std::string> error;
};

// A response of the model proxy, either to the agent or from upstream.
struct ProxyResponseFields {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  HeaderPairs headers;
  std::optional<std::string> error;
};

struct ProxyRequestEvent : ProxyRequestFields {};
struct ProxyResponseEvent : ProxyResponseFields {};
struct ProxyUpstreamRequestEvent : ProxyRequestFields {};
struct ProxyUpstreamResponseEvent : ProxyResponseFields {};

using ModelProxyEvent = std::variant<ProxyRequestEvent, ProxyResponseEvent, ProxyUpstreamRequestEvent,
                                     ProxyUpstreamResponseEvent>;

struct ModelProxyEventNotification {
  ModelProxyEvent event;
  std::optional<nlohmann::json> meta;  // "_meta"; left out when absent
};

// The params text of "quarn/agent_instance_update" and "_quarn/model_proxy_event".
std::string agent_instance_update_params(AgentInstanceUpdateNotification notification);
std::string model_proxy_event_params(ModelProxyEventNotification notification);

}  // namespace acp_ext
