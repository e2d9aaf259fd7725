/*
 * Builds the params text of the two notifications. Each public function takes its notification by
 * value, moves the parts into a JSON tree and serializes that tree at the end. The tree keeps
 * insertion order, so the order of the assignments is the member order on the wire, and moving one
 * changes the output.
 */
#include "acp-ext/notifications.h"

#include <nlohmann/json.hpp>

namespace acp_ext {
namespace {

using Ordered = nlohmann::ordered_json;

// Compact, members in insertion order; texts that are not valid UTF-8 are repaired rather than
// making the write fail.
std::string compact(const Ordered& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Ordered headers_json(HeaderPairs headers) {
  Ordered out = Ordered::array();
  // Pairs in an array keep repeated names and their order, which an object would not: two
  // set-cookie headers give two entries.
  for (auto& [name, value] : headers) out.push_back(Ordered::array({std::move(name), std::move(value)}));
  return out;
}

Ordered optional_text(std::optional<std::string> text) {
  return text ? Ordered(std::move(*text)) : Ordered(nullptr);
}

// The events are sliced to this base on the way in; that loses nothing as long as they add no
// members of their own.
Ordered request_json(std::string_view type, ProxyRequestFields e) {
  Ordered out = Ordered::object();
  out["type"] = type;
  out["id"] = e.id;
  out["path"] = std::move(e.path);
  out["method"] = std::move(e.method);
  out["headers"] = headers_json(std::move(e.headers));
  out["error"] = optional_text(std::move(e.error));
  return out;
}

Ordered response_json(std::string_view type, ProxyResponseFields e) {
  Ordered out = Ordered::object();
  out["type"] = type;
  out["id"] = e.id;
  out["status"] = e.status;
  out["headers"] = headers_json(std::move(e.headers));
  out["error"] = optional_text(std::move(e.error));
  return out;
}

Ordered event_json(ModelProxyEvent event) {
  struct Visitor {
    Ordered operator()(ProxyRequestEvent& e) { return request_json("request", std::move(e)); }
    Ordered operator()(ProxyResponseEvent& e) { return response_json("response", std::move(e)); }
    Ordered operator()(ProxyUpstreamRequestEvent& e) {
      return request_json("upstream_request", std::move(e));
    }
    Ordered operator()(ProxyUpstreamResponseEvent& e) {
      return response_json("upstream_response", std::move(e));
    }
  };
  return std::visit(Visitor{}, event);
}

void put_meta(Ordered& out, std::optional<nlohmann::json> meta) {
  // Only an absent value is left out: a present JSON null is written as "_meta":null.
  if (meta) out["_meta"] = Ordered(std::move(*meta));
}

}  // namespace

std::string agent_instance_update_params(AgentInstanceUpdateNotification n) {
  Ordered update = Ordered::object();
  const auto& exit = std::get<AgentInstanceExit>(n.update);
  update["agentInstanceUpdate"] = "exit";
  // Tests presence, not the value: exit code 0 goes out as 0, an unknown one as null.
  update["exitCode"] = exit.exit_code ? Ordered(*exit.exit_code) : Ordered(nullptr);
  Ordered out = Ordered::object();
  out["agentInstanceId"] = n.agent_instance_id.str();
  out["update"] = std::move(update);
  put_meta(out, std::move(n.meta));
  return compact(out);
}

std::string model_proxy_event_params(ModelProxyEventNotification n) {
  Ordered out = Ordered::object();
  out["event"] = event_json(std::move(n.event));
  put_meta(out, std::move(n.meta));
  return compact(out);
}

}  // namespace acp_ext
