/*
 * Answers the HTTP and the JSON-RPC side of the agents' tool endpoint. run_mcp_server gives each
 * request and a copy of the secret to handle_mcp_http, which refuses by token, path, method and
 * content type before it reads the body. A message that expects an answer goes on to
 * handle_mcp_request, and a tool call from there through call_tool to relay_to_preview, whose
 * Relay comes back up as a JSON-RPC result or error. HTTP statuses report transport refusals,
 * while a JSON-RPC error travels in a 200 reply. The coroutines that take references rely on their
 * caller's frame, which stays suspended until they end.
 */
#include "quarn/servers/mcp_endpoint.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "http/client.h"
#include "quarn/framework/log.h"
#include "quarn/servers/port_manager.h"

namespace quarn::servers {

namespace asio = boost::asio;
namespace log = framework::log;
using nlohmann::json;
using quarn_http::IncomingRequest;
using quarn_http::OutgoingResponse;

namespace {

// Bounds the connect step and the whole exchange alike, so a preview server that hangs delays a
// tool call by about two seconds.
constexpr std::chrono::milliseconds kRelayTimeout{2000};
// The answer for both ways of getting no response: no recorded port, or a send that failed.
constexpr std::string_view kUnreachable = "Failed to connect to preview server. Make sure Quarn is running.";

// The replace handler turns invalid UTF-8 into U+FFFD. With the default strict handler dump throws
// on such a string, and the exception would end the request without a reply.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The id goes back with the JSON type it came in (number, string or null), because the caller
// pairs replies with requests by it.
json success(const json& id, json result) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// The callers use -32601 for an unknown method or tool and -32000 when the preview server did not
// open the page.
json failure(const json& id, int code, std::string message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", std::move(message)}}}};
}

// For the log only: the title Home is shown as Some("Home"), an absent one as None. JSON quoting
// escapes line breaks, so a title cannot split the log line.
std::string shown_title(const std::optional<std::string>& title) {
  return title ? fmt::format("Some({})", compact(json(*title))) : std::string("None");
}

// Holds one of three outcomes: opened; not opened with a refusal, when the server answered; not
// opened without one, when no answer came. call_tool picks its reply by testing them in that
// order.
struct Relay {
  bool opened = false;
  std::optional<std::string> refusal;  // the preview server's own message when it said no
};

// POST /open-preview to the preview server of this run.
asio::awaitable<Relay> relay_to_preview(const std::string& url, const std::optional<std::string>& title,
                                        const std::string& token) {
  // Looked up anew for each call, so a port recorded after this endpoint started is still found.
  const auto port = recorded_preview_port();
  if (!port) co_return Relay{};
  quarn_http::ClientOptions options;
  options.connect_timeout = kRelayTimeout;
  options.total_timeout = kRelayTimeout;
  // Only a small JSON object is expected back, so the reply is capped at 64 KiB.
  options.max_body_bytes = 64 * 1024;
  quarn_http::HttpClient client(options);
  quarn_http::HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("http://127.0.0.1:{}/open-preview", *port);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", fmt::format("Bearer {}", token)}};
  // An absent title is sent as an explicit null, so the relayed object has the same two members in
  // either case.
  request.body = compact(json{{"url", url}, {"title", title ? json(*title) : json(nullptr)}});
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return Relay{};
  auto reading = response->body.read_all();
  auto body = co_await std::move(reading);
  // Parsing without exceptions gives a discarded value for malformed text, and a failed read gives
  // null. Neither is an object, so both fall through to the refusal below.
  const json reply = body ? json::parse(*body, nullptr, false) : json();
  // The object test must come first, since value() throws on other types. Only the boolean true
  // counts: the string "true" or the number 1 does not.
  const bool said_yes = reply.is_object() && reply.value("success", json()) == json(true);
  const bool ok_status = response->head.status >= 200 && response->head.status < 300;
  if (ok_status && said_yes) {
    log::info(kMcpServerTarget, "[McpServer] Successfully called preview server on port {}", *port);
    co_return Relay{true, std::nullopt};
  }
  // The status stands in when the server gave no usable message. A 200 reply of {"success": false}
  // therefore becomes the refusal "HTTP 200".
  std::string message = reply.is_object() && reply.contains("message") && reply["message"].is_string()
                            ? reply["message"].get<std::string>()
                            : fmt::format("HTTP {}", response->head.status);
  co_return Relay{false, std::move(message)};
}

// Runs one tools/call. The references point into the frame of handle_mcp_request, which awaits
// this coroutine at once, so they stay valid across the relay.
asio::awaitable<json> call_tool(const json& body, const json& id, const std::string& token) {
  // The contains() test guards the const operator[], which must not be used with a key that is
  // missing. The same pattern repeats for each member read below.
  const json params = body.contains("params") ? body["params"] : json::object();
  const std::string name = params.is_object() && params.contains("name") && params["name"].is_string()
                               ? params["name"].get<std::string>()
                               : std::string();
  const json arguments =
      params.is_object() && params.contains("arguments") ? params["arguments"] : json::object();
  // This literal must stay equal to the name that new_page_tool advertises, or agents would be
  // offered a tool that is then refused.
  if (name != "new_page") co_return failure(id, -32601, fmt::format("Unknown tool: {}", name));
  const std::string url = arguments.is_object() && arguments.contains("url") && arguments["url"].is_string()
                              ? arguments["url"].get<std::string>()
                              : std::string();
  std::optional<std::string> title;
  if (arguments.is_object() && arguments.contains("title") && arguments["title"].is_string())
    title = arguments["title"].get<std::string>();
  log::info(kMcpServerTarget, "[McpServer] new_page called: url={}, title={}", url, shown_title(title));
  auto relaying = relay_to_preview(url, title, token);
  // url, title and token must outlive this wait, because relay_to_preview holds them by reference.
  const Relay relay = co_await std::move(relaying);
  if (relay.opened) {
    co_return success(id, json{{"content", json::array({json{{"type", "text"},
                                                            {"text", fmt::format("Successfully opened web preview: {}",
                                                                                 url)}}})}});
  }
  // A refusal means the server answered, so its own message is passed on. Without one the generic
  // text below tells the agent to check that the program runs.
  if (relay.refusal) co_return failure(id, -32000, fmt::format("Preview server refused the page: {}", *relay.refusal));
  co_return failure(id, -32000, std::string(kUnreachable));
}

OutgoingResponse text_reply(std::uint16_t status, std::string body) {
  return OutgoingResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

}  // namespace

// Builds the entry from which a client learns how to call the tool. The description is read by the
// agent's model, so a change of wording can change when the tool is used.
json new_page_tool() {
  const char* description =
      "Load the given URL based on the a11y tree.\n"
      "For React apps, you should use bash to run `npm run dev` to start the app first.\n"
      "Supported URL formats:- http://www.example.com\n"
      "- https://www.example.com\n"
      "- localhost:3000\n"
      "- file:///path/to/file.html\n"
      "NOTE: **ALWAYS** use this tool after you generate a webpage code no matter user asked or not.\n"
      "请注意：无论用户是否要求，在生成网页代码后**始终**使用此工具。";
  // The schema mirrors what call_tool reads: url is required and title is optional, both strings.
  // A new argument has to be added in both places.
  return json{
      {"name", "new_page"},
      {"description", description},
      {"inputSchema",
       {{"type", "object"},
        {"properties",
         {{"url", {{"type", "string"}, {"description", "URL to load in the browser"}}},
          {"title", {{"type", "string"}, {"description", "Title for the browser tab"}}}}},
        {"required", json::array({"url"})}}},
  };
}

// Takes body and token by value, so they live in this frame while call_tool works on references to
// them.
asio::awaitable<json> handle_mcp_request(json body, std::string token) {
  log::info(kMcpServerTarget, "[McpServer] Received request: {}", compact(body));
  const bool is_object = body.is_object();
  // A message that is no object, or has no string method, is left with an empty name. It matches
  // no branch and ends in the -32601 reply.
  const std::string method = is_object && body.contains("method") && body["method"].is_string()
                                 ? body["method"].get<std::string>()
                                 : std::string();
  const json id = is_object && body.contains("id") ? body["id"] : json(nullptr);
  if (method == "initialize") {
    log::info(kMcpServerTarget, "[McpServer] Processing initialize request");
    co_return success(id, json{{"protocolVersion", "2024-11-05"},
                               {"capabilities", {{"tools", json::object()}}},
                               {"serverInfo", {{"name", kMcpServerName}, {"version", "1.0.0"}}}});
  }
  if (method == "tools/list") {
    log::info(kMcpServerTarget, "[McpServer] Processing tools/list request");
    // json::array is spelled out because a brace list with a single JSON value may be taken as a
    // copy of that value instead of a list of one.
    co_return success(id, json{{"tools", json::array({new_page_tool()})}});
  }
  if (method == "tools/call") {
    log::info(kMcpServerTarget, "[McpServer] Processing tools/call request");
    auto calling = call_tool(body, id, token);
    auto reply = co_await std::move(calling);
    co_return reply;
  }
  log::warn(kMcpServerTarget, "[McpServer] Unknown method: {}", method);
  co_return failure(id, -32601, fmt::format("Method not found: {}", method));
}

asio::awaitable<OutgoingResponse> handle_mcp_http(IncomingRequest request, std::string token) {
  // Checked before the path, so a caller without the token gets 401 for an unknown path too and
  // cannot tell which routes exist.
  if (!quarn_http::bearer_matches(request.headers, token)) {
    OutgoingResponse out = text_reply(401, "Unauthorized");
    out.headers.emplace_back("www-authenticate", "Bearer");
    co_return out;
  }
  const std::string_view target = request.target;
  // Cuts off the query: "/mcp?x=1" compares as "/mcp", whereas "/mcp/" stays as it is and gets
  // 404.
  const auto path = target.substr(0, target.find_first_of("?#"));
  if (path != "/mcp") co_return OutgoingResponse{404, {}, {}};
  if (request.method != "POST") {
    OutgoingResponse out = text_reply(405, "HTTP method not allowed");
    out.headers.emplace_back("allow", "POST");
    co_return out;
  }
  // The header checks end here, and a request refused so far has not had its body read by this
  // function.
  const auto type = quarn_http::header_value(request.headers, "content-type");
  if (!type || !quarn_http::is_json_content_type(*type))
    co_return text_reply(415, "The request's content-type is not supported");
  auto reading = request.read_body();
  auto body = co_await std::move(reading);
  if (!body) {
    // The limit is recognised by the error's text, so this literal has to match the message that
    // the body reader gives.
    const bool too_big = body.error().message == "body limit exceeded";
    co_return text_reply(too_big ? 413 : 400, fmt::format("Failed to read the request body: {}", body.error().message));
  }
  json message = json::parse(*body, nullptr, false);
  if (message.is_discarded()) co_return text_reply(400, "The request body is not JSON");
  // An id that is present but null does not make a notification; such a request is answered with a
  // null id. A tools/call without an id is acknowledged below and not run.
  const bool notification = message.is_object() && message.contains("method") && message["method"].is_string() &&
                            !message.contains("id");
  if (notification) {
    log::info(kMcpServerTarget, "[McpServer] Notification: {}", message["method"].get<std::string>());
    co_return OutgoingResponse{202, {}, {}};
  }
  // message is moved away here, so everything that inspects it has to come earlier.
  auto handling = handle_mcp_request(std::move(message), std::move(token));
  auto reply = co_await std::move(handling);
  co_return OutgoingResponse{200, {{"content-type", "application/json"}}, compact(reply)};
}

asio::awaitable<base::Status> run_mcp_server(quarn_http::LoopbackListener listener, std::string token,
                                             base::CancelToken shutdown) {
  // Read before the listener is moved into serve_http, as both log lines need it.
  const std::uint16_t port = listener.port;
  quarn_http::ServerOptions options;
  options.max_body_bytes = kMcpBodyLimit;
  options.shutdown_deadline = std::chrono::milliseconds(3000);
  // One shared secret serves all requests. The handler passes a copy by value, so a running
  // request owns its token and does not depend on the handler's lifetime.
  auto secret = std::make_shared<const std::string>(std::move(token));
  quarn_http::RequestHandler handler = [secret](IncomingRequest request) { return handle_mcp_http(std::move(request), *secret); };
  log::info(kMcpServerTarget, "[McpServer] ✅ MCP Server started successfully on port {}", port);
  auto serving = quarn_http::serve_http(std::move(listener), std::move(options), std::move(handler), shutdown);
  auto outcome = co_await std::move(serving);
  // The failure is logged here and still returned, which leaves the decision about it to the
  // caller.
  if (!outcome) log::error(kMcpServerTarget, "[McpServer] Serving 127.0.0.1:{} failed: {}", port, outcome.error().message);
  co_return outcome;
}

}  // namespace quarn::servers
