// The built-in MCP endpoint: a Model Context Protocol server on loopback through which the coding
// agents open pages in the workbench's browser tab. One route, POST /mcp, JSON-RPC 2.0 in one
// JSON reply per request (no event streams): `initialize`, `tools/list` and `tools/call` of its
// one tool, `new_page`, which hands the url to the preview server.
//
// Who may call: the agents this run configured, and nobody else. Besides the loopback Host and the
// absence of an Origin header that every loopback server of ours requires (403), a request needs
// "Authorization: Bearer <token>" with the run's secret (401) and a JSON Content-Type (415); the
// desktop puts the header into each agent's MCP entry of this server. A body is at most
// kMcpBodyLimit bytes (413). Another path is 404, another method on /mcp 405, a body that is not
// JSON 400. A notification (a message with a method and no id) gets 202 and no body.
//
// `new_page` relays the url to the preview server at the port it recorded (PortCache), with the
// same token, and succeeds only when that server answers {"success": true}.
//
// Thread safety: no state between requests; requests are served in parallel.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "http/server.h"

namespace quarn::servers {

inline constexpr std::size_t kMcpBodyLimit = std::size_t{1} << 20;
inline constexpr std::string_view kMcpServerTarget = "tarvel_lib::mcp_server";
inline constexpr std::string_view kMcpServerName = "quarn_internal_tool";

// The `new_page` entry of the tools/list result.
nlohmann::json new_page_tool();

// The JSON-RPC reply to one message (any JSON value); never fails. `token` goes to the preview
// server with a `new_page` relay.
boost::asio::awaitable<nlohmann::json> handle_mcp_request(nlohmann::json body, std::string token);

// One HTTP request of the endpoint.
boost::asio::awaitable<quarn_http::OutgoingResponse> handle_mcp_http(quarn_http::IncomingRequest request,
                                                                   std::string token);

// Serves `listener` until `shutdown`.
boost::asio::awaitable<base::Status> run_mcp_server(quarn_http::LoopbackListener listener, std::string token,
                                                    base::CancelToken shutdown);

}  // namespace quarn::servers
