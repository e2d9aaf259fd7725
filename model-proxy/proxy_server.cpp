#include "model-proxy/proxy_server.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/client.h"
#include "http/server.h"
#include "model-proxy/translate.h"

namespace model_proxy {

namespace asio = boost::asio;

namespace {

quarn_http::OutgoingResponse to_outgoing(ProxyReply reply) {
  return quarn_http::OutgoingResponse{reply.status, std::move(reply.headers), std::move(reply.body)};
}

// The reply to a request the server refuses before the proxy sees it: Anthropic-shaped, so the
// agent's client library reports it as it would any error of the API.
quarn_http::OutgoingResponse refusal(std::uint16_t status, std::string_view message) {
  const char* type = status == 403 ? "permission_error" : "api_error";
  nlohmann::json body = {{"error", {{"message", message}, {"type", type}}}, {"type", "error"}};
  return quarn_http::OutgoingResponse{
      status,
      {{"content-type", "application/json"}, {"x-should-retry", "false"}},
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// The path behind "/<secret>", without the query; nullopt when the secret is not there.
std::optional<std::string> path_behind_secret(std::string_view target, std::string_view secret) {
  const auto query = target.find('?');
  std::string_view path = target.substr(0, query);
  std::string_view given;
  if (path.size() > secret.size() && path.front() == '/') given = path.substr(1, secret.size());
  // Compared whole, in constant time, whatever the path holds.
  const bool matches = quarn_http::secret_equals(given, secret);
  if (!matches) return std::nullopt;
  std::string_view rest = path.substr(1 + secret.size());
  if (rest.empty()) return std::string("/");
  if (rest.front() != '/') return std::nullopt;
  return std::string(rest);
}

}  // namespace

asio::awaitable<base::Status> serve_proxy_connections(ModelProxyListener listener, ProxyServerState state) {
  quarn_http::ClientOptions client_options;
  client_options.connect_timeout = state.limits.connect_timeout;
  client_options.read_idle_timeout = state.limits.read_idle_timeout;
  client_options.max_body_bytes = state.limits.max_upstream_body;
  state.http_client = std::make_shared<quarn_http::HttpClient>(client_options);

  quarn_http::ServerOptions options;
  options.max_body_bytes = state.limits.max_request_body;
  options.shutdown_deadline = state.limits.shutdown_deadline;
  options.on_deadline = [client = state.http_client] { client->abort_all("the model proxy is shutting down"); };
  options.refusal = refusal;

  auto shared = std::make_shared<const ProxyServerState>(std::move(state));
  quarn_http::RequestHandler handler =
      [shared](quarn_http::IncomingRequest in) -> asio::awaitable<quarn_http::OutgoingResponse> {
    auto path = path_behind_secret(in.target, shared->secret);
    if (!path) co_return to_outgoing(proxy_error_into_response(UnknownEndpoint{}));
    ProxyRequest request{std::move(in.method), std::move(*path), std::move(in.headers), std::move(in.read_body)};
    auto handling = proxy_handle_request(*shared, std::move(request));
    auto outcome = co_await std::move(handling);
    co_return to_outgoing(proxy_error_response(std::move(outcome)));
  };
  quarn_http::LoopbackListener loopback{std::move(listener.acceptor), listener.port};
  auto shutdown = shared->shutdown;
  auto serving = quarn_http::serve_http(std::move(loopback), std::move(options), std::move(handler), shutdown);
  co_return co_await std::move(serving);
}

}  // namespace model_proxy
