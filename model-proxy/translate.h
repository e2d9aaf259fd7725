// One proxied call: the route table, the upstream request's preparation, the upstream call, the
// reply relay with its six paths, the error replies, and the four traffic events of each call.
//
// Paths of the relay (route, provider, stream):
//   A1 Anthropic JSON pass-through      A2 Anthropic event-stream pass-through
//   B1 Anthropic -> OpenAI JSON          B2 Anthropic -> OpenAI event stream
//   C1 OpenAI JSON pass-through          C2 OpenAI event-stream pass-through
// Every path answers once the upstream's body has ended. The event-stream paths read, rewrite or
// convert each event as its bytes arrive (the SseReader is fed chunk by chunk, nothing is parsed
// twice) and keep only the frames they will send. A streamed request answered with something
// that is not "text/event-stream", an Anthropic stream that ends with neither message_stop nor an
// error frame (A2) and an OpenAI stream to be translated whose chunks carry no finish reason (B2)
// are upstream errors, never an empty 200; an upstream's error frame is passed on like any other,
// so the agent gets the upstream's error type and message. The OpenAI pass-through (C2) relays its
// stream as it came, finish reason or not; its "[DONE]" line ends the reading and is not passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/url/url_view.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "model-proxy/proxy_server.h"
#include "model-proxy/proxy_types.h"

namespace model_proxy {

struct ProxyReply {
  std::uint16_t status = 200;
  HeaderList headers;
  std::string body;
};
using ProxyOutcome = std::variant<ProxyReply, ProxyError>;

struct ReplyContext {
  ProxyRoute route = ProxyRoute::AnthropicMessages;
  std::string model;  // as the agent asked, before any override; "unknown" when absent
  bool stream = false;
};

struct PreparedUpstreamRequest {
  HeaderList headers;
  std::string endpoint_path;
  nlohmann::json body;
  // The body is the agent's as it came (a pass-through without a model of ours): its text goes
  // upstream as received, not written anew from `body` (a conversation's whole history on every
  // request).
  bool body_as_received = false;
  ReplyContext reply_context;
};

// One request as the server hands it over: the path without the access secret and the query.
struct ProxyRequest {
  std::string method;
  std::string path;
  HeaderList headers;  // names lower-cased
  std::function<boost::asio::awaitable<base::Result<std::string>>()> read_body;
};

// POST "/anthropic/v1/messages" and POST "/openai/v1/chat/completions", byte for byte.
std::optional<ProxyRoute> find_route(std::string_view method, std::string_view path);

// What a pass-through reads of the agent's body: all of it checked as `read_json_text` reads it
// (the same outcome and errors), but of an object only "model" and "stream" kept in the value; the
// other members (a conversation's whole history on every request) are not built into one. A body
// that is not an object is read whole.
base::Result<nlohmann::json> read_passthrough_head(std::string_view text);

// The builders; `headers` are the agent's (names lower-cased).
PreparedUpstreamRequest prepare_anthropic_passthrough(const ProxyConfig& config, const HeaderList& headers,
                                                      nlohmann::json body);
std::variant<PreparedUpstreamRequest, ProxyError> prepare_anthropic_to_openai(const ProxyConfig& config,
                                                                              const HeaderList& headers,
                                                                              const nlohmann::json& body);
PreparedUpstreamRequest prepare_openai_passthrough(const ProxyConfig& config, const HeaderList& headers,
                                                   nlohmann::json body);

// The base URL joined with the endpoint path: the base path's trailing "/" removed, then the
// endpoint appended, except that a base path already ending in "/v1" gets only the rest of the
// endpoint and one already ending in the whole endpoint path is used as it is. The query of the
// base URL stays behind the path.
std::string upstream_url(boost::urls::url_view base, std::string_view endpoint_path);

// A header copy for a traffic event: every name in lower case, as a header map holds it, and the
// values of names holding "auth", "key", "token", "cookie" or "secret" (any letter case) become
// kMaskedValue.
inline constexpr std::string_view kMaskedValue = "[masked]";
HeaderList mask_headers(const HeaderList& headers);

// An error as traffic events carry it: an upstream's detail cut to kEventDetailLimit bytes.
inline constexpr std::size_t kEventDetailLimit = 2048;
ProxyError error_for_event(const ProxyError& error);

// tool_use blocks named exactly "Bash" get the name "mcp__acp__Bash", at any depth.
void rename_bash_tool_uses(nlohmann::json& value, bool enabled);

// The Anthropic-shaped error reply of a failed call.
ProxyReply proxy_error_into_response(ProxyError error);
ProxyReply proxy_error_response(ProxyOutcome outcome);

// The whole call: the events on `state.events`, the outcome for the agent.
boost::asio::awaitable<ProxyOutcome> proxy_handle_request(const ProxyServerState& state, ProxyRequest request);

}  // namespace model_proxy
