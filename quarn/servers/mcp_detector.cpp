/*
 * Tests whether an MCP server answers and lists its tools, reporting the outcome as JSON.
 * test_mcp_http_server reads the configuration, and run_mcp_test races one probe against a timer.
 * Both transports follow the same order: initialize, then, if the server announces tools without
 * listing them, the initialized notification and tools/list. With streamable HTTP the answers come
 * in the POST replies; with legacy SSE they come on a stream that is held open beside the POSTs.
 * The classify functions turn either kind of answer into tools or a failure text.
 */
#include "quarn/servers/mcp_detector.h"

#include <fmt/format.h>

#include <exception>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/race.h"
#include "http/client.h"
#include "quarn/framework/log.h"
#include "quarn/servers/page_text.h"

namespace quarn::servers {

namespace asio = boost::asio;
namespace log = framework::log;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// initialize_body spells the same version out in its literal, so the two have to change together.
constexpr std::string_view kProtocolVersion = "2024-11-05";
// 8,388,608 bytes, the body limit of the client in probe_streamable.
constexpr std::size_t kReplyCap = std::size_t{8} << 20;

// ASCII letters only and independent of the locale: 'A' (65) becomes 'a' (97), and bytes of
// multi-byte characters stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// One line without spaces. The replace handler substitutes invalid UTF-8; the default handler
// would throw, and this text goes into logs and failure messages.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string status_text(unsigned status) { return fmt::format("{} {}", status, quarn_http::reason_phrase(status)); }

// Accepts the token characters HTTP allows in a header name; an empty name is refused.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

// Control characters except tab are refused, since a CR or LF in a value would end the header line
// and start another. The loop variable is unsigned so that bytes from 0x80 up pass; as negative
// signed values they would fall below 0x20.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return false;
  return true;
}

// A session id the server hands out is taken only when it is visible ASCII (tabs allowed).
bool valid_session_id(std::string_view value) {
  for (unsigned char c : value)
    if (c != 0x09 && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

// Replaces instead of adding: entries whose name matches in any letter case are erased first, so
// setting "Accept" removes "accept". The key is computed before name is moved into the list.
void set_header(quarn_http::HeaderList& headers, std::string name, std::string value) {
  const auto key = lower(name);
  for (auto it = headers.begin(); it != headers.end();) {
    if (lower(it->first) == key) it = headers.erase(it);
    else ++it;
  }
  headers.emplace_back(std::move(name), std::move(value));
}

// Returns the first match and, unlike set_header, compares the name exactly as given.
std::optional<std::string> header_of(const quarn_http::HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return v;
  return std::nullopt;
}

// The four defaults, then the configured entries that can be sent.
quarn_http::HeaderList request_headers(const McpProbeConfig& config) {
  quarn_http::HeaderList headers;
  set_header(headers, "mcp-protocol-version", std::string(kProtocolVersion));
  set_header(headers, "User-Agent", "quarn");
  set_header(headers, "content-type", "application/json");
  set_header(headers, "accept", "application/json, text/event-stream");
  // Runs after the defaults, so a configured User-Agent replaces "quarn". An entry that fails
  // either test is left out and the others are still sent.
  for (const auto& [name, value] : config.headers)
    if (valid_header_name(name) && valid_header_value(value)) set_header(headers, name, value);
  return headers;
}

// The id 0 is the one reply_message and reply_to are later asked to find for this request.
std::string initialize_body() {
  // Members in ascending order of their names.
  return R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
         R"("clientInfo":{"name":"quarn","version":"1.0.0"},"protocolVersion":"2024-11-05"}})";
}

// The events of an event stream, fed in pieces.
class EventStream {
 public:
  struct Event {
    std::string name = "message";
    std::string data;
  };

  // Pieces may break anywhere, even inside a line: the unfinished rest stays in buffer_ until its
  // newline arrives. Feeding "data: a" returns nothing, and feeding "b\n\n" next returns one event
  // with the data "ab". Fields other than event and data are ignored.
  std::vector<Event> feed(std::string_view chunk) {
    buffer_ += chunk;
    std::vector<Event> out;
    for (;;) {
      const auto end = buffer_.find('\n');
      if (end == std::string::npos) break;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // A blank line ends the event. One without a data line is dropped, and its name with it. The
      // reset is also needed after the move, to bring back the default name "message" for the next
      // event.
      if (line.empty()) {
        if (has_data_) out.push_back(std::move(current_));
        current_ = {};
        has_data_ = false;
        continue;
      }
      if (line.starts_with(':')) continue;
      // A line without a colon is a field with an empty value, since substr up to npos takes the
      // whole line.
      const auto colon = line.find(':');
      std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
      // Only one space belongs to the separator: "data:  x" keeps one leading space in its value.
      if (value.starts_with(' ')) value.erase(0, 1);
      if (field == "event") {
        current_.name = value;
      } else if (field == "data") {
        // Several data lines make one text: "data: a" followed by "data: b" gives "a\nb". The
        // flag, not the text, decides this, because a first data line may be empty.
        if (has_data_) current_.data += '\n';
        current_.data += value;
        has_data_ = true;
      }
    }
    return out;
  }

  // The events of a whole body (a last event without its blank line counts too).
  static std::vector<Event> parse_all(std::string_view body) {
    EventStream s;
    auto events = s.feed(body);
    // The first newline closes a last line left open, and the second is the blank line that ends
    // its event. After a body that ended properly this adds nothing, because has_data_ is false by
    // then.
    auto tail = s.feed("\n\n");
    for (auto& e : tail) events.push_back(std::move(e));
    return events;
  }

 private:
  std::string buffer_;
  Event current_;
  bool has_data_ = false;
};

// The code test over the top-level "code"; the failure text when it fails.
std::optional<std::string> code_failure(const json& doc) {
  // A missing code is no failure, but a present one must be 0 or 200, as integer or string, or an
  // empty string; null and fractional numbers fail. {"code":500,"msg":"busy"} yields "busy", and
  // without msg or message the text names code 500. The contains tests matter: operator[] on a
  // const json must not be given a missing key.
  if (!doc.is_object() || !doc.contains("code")) return std::nullopt;
  const json& code = doc["code"];
  bool passes = false;
  if (code.is_number_integer()) {
    passes = code == json(0) || code == json(200);
  } else if (code.is_string()) {
    const auto& s = code.get_ref<const std::string&>();
    passes = s.empty() || s == "0" || s == "200";
  }
  if (passes) return std::nullopt;
  std::optional<std::string> message;
  // msg takes precedence even when it is not a string; message is then not consulted, and the text
  // falls back to the code.
  if (doc.contains("msg")) {
    if (doc["msg"].is_string()) message = doc["msg"].get<std::string>();
  } else if (doc.contains("message") && doc["message"].is_string()) {
    message = doc["message"].get<std::string>();
  }
  return format_mcp_error(message, code);
}

// "MCP 服务器返回错误 (code: <code>): <message>" for a JSON-RPC error object.
std::string rpc_error_text(const json& error) {
  // A missing code is shown as null, and without a string message the whole error object stands in
  // for it. {"code":-32601,"message":"no"} ends in "(code: -32601): no".
  const json code = error.is_object() && error.contains("code") ? error["code"] : json(nullptr);
  std::string message = error.is_object() && error.contains("message") && error["message"].is_string()
                            ? error["message"].get<std::string>()
                            : compact(error);
  return fmt::format("MCP 服务器返回错误 (code: {}): {}", compact(code), message);
}

// An element without a string name is skipped and the rest are kept. The result is also empty when
// holder has no tools array, so callers who need the difference must test for it themselves.
std::vector<McpToolInfo> tools_of(const json& holder) {
  std::vector<McpToolInfo> out;
  if (!holder.is_object() || !holder.contains("tools") || !holder["tools"].is_array()) return out;
  for (const auto& element : holder["tools"])
    if (auto tool = mcp_tool_from_json(element)) out.push_back(std::move(*tool));
  return out;
}

// The JSON-RPC message in a reply body: the body itself when it is JSON, else the message of an
// event stream that answers `id`. Discarded when there is none.
json reply_message(std::string_view body, int id) {
  // With exceptions switched off, a parse failure gives a discarded value, which is the cue to
  // read the body as an event stream. A body that is JSON is returned whatever its id is; only
  // events are matched against id, which passes over notifications sent ahead of the answer.
  json doc = json::parse(body, nullptr, false);
  if (!doc.is_discarded()) return doc;
  for (auto& event : EventStream::parse_all(body)) {
    json message = json::parse(event.data, nullptr, false);
    if (message.is_object() && message.contains("id") && message["id"] == json(id)) return message;
  }
  return json(json::value_t::discarded);
}

// A failure text for a status outside 2xx.
std::string status_failure(unsigned status, const std::string& body) {
  // The most specific text wins: a failing code, then the error member, then the raw body. Status
  // 401 with {"error":{"message":"no"}} gives the 401 status text followed by "no".
  const std::string shown = status_text(status);
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return fmt::format("HTTP {}: {}", shown, body);
  if (auto failed = code_failure(doc)) return *failed;
  if (doc.is_object() && doc.contains("error")) {
    const json& error = doc["error"];
    if (error.is_object() && error.contains("message") && error["message"].is_string())
      return fmt::format("HTTP {}: {}", shown, error["message"].get<std::string>());
    return fmt::format("HTTP {}: {}", shown, compact(error));
  }
  return fmt::format("HTTP {}: {}", shown, body);
}

struct Reply {
  unsigned status = 0;
  quarn_http::HeaderList headers;
  std::string body;
};

// Fails only when the exchange itself fails; a reply with any status comes back as a Reply, and
// judging the status is left to the caller. client and url are references used across suspensions,
// so both must outlive the await. headers is a copy, which lets callers send the same list again.
asio::awaitable<base::Result<Reply>> post(quarn_http::HttpClient& client, const std::string& url,
                                          quarn_http::HeaderList headers, std::string body) {
  quarn_http::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return base::fail(std::move(response.error()));
  Reply reply;
  reply.status = response->head.status;
  reply.headers = std::move(response->head.headers);
  auto reading = response->body.read_all();
  auto body_bytes = co_await std::move(reading);
  if (!body_bytes) co_return base::fail(std::move(body_bytes.error()));
  reply.body = decode_text(*body_bytes, charset_of(header_of(reply.headers, "content-type").value_or("")), true);
  co_return reply;
}

// What an initialize result leads to: the tools it lists itself, or the need to ask.
struct InitOutcome {
  std::vector<McpToolInfo> tools;
  bool ask_for_tools = false;
};

// Classifies a 2xx initialize reply (the message already taken out of the body).
base::Result<InitOutcome> classify_initialize(const json& doc) {
  log::info(kMcpDetectorTarget, "[MCP Detector] Initialize 成功，MCP 服务器连接测试通过");
  // A 2xx reply without a readable message still counts as a working server, here with no tools.
  if (doc.is_discarded()) return InitOutcome{};
  if (auto failed = code_failure(doc)) return base::fail(*failed);
  // An error beside a result is passed over here, whereas classify_tools_list fails on it.
  if (doc.is_object() && doc.contains("error") && !doc.contains("result")) return base::fail(rpc_error_text(doc["error"]));
  // Points into doc, so it is valid only as long as doc is. The result member is preferred, and
  // msg is taken when a server wraps its answer that way.
  const json* holder = nullptr;
  const bool is_result = doc.is_object() && doc.contains("result");
  if (is_result) holder = &doc["result"];
  else if (doc.is_object() && doc.contains("msg")) holder = &doc["msg"];
  if (!holder) return InitOutcome{};
  if (holder->is_object() && holder->contains("serverInfo"))
    log::info(kMcpDetectorTarget, "[MCP Detector] 服务器信息: {}", compact((*holder)["serverInfo"]));
  InitOutcome outcome;
  // An inline array settles the matter even when it is empty: no tools/list request follows.
  if (holder->is_object() && holder->contains("tools") && (*holder)["tools"].is_array()) {
    outcome.tools = tools_of(*holder);
    return outcome;
  }
  // A standard initialize result: the tools are asked for when the server says it has some.
  outcome.ask_for_tools = is_result && holder->is_object() && holder->contains("capabilities") &&
                          (*holder)["capabilities"].is_object() && (*holder)["capabilities"].contains("tools");
  return outcome;
}

// Stricter than classify_initialize: an unreadable reply or one without a result is a failure,
// since here the list itself was asked for. A result without a tools array gives an empty list.
base::Result<std::vector<McpToolInfo>> classify_tools_list(const json& doc) {
  if (doc.is_discarded()) return base::fail("the tools/list reply is not JSON-RPC");
  if (auto failed = code_failure(doc)) return base::fail(*failed);
  if (doc.is_object() && doc.contains("error")) return base::fail(rpc_error_text(doc["error"]));
  if (!doc.is_object() || !doc.contains("result")) return base::fail("the tools/list reply has no result");
  return tools_of(doc["result"]);
}

// Its id differs from that of initialize, so that on a shared stream the two answers can be told
// apart.
std::string tools_list_body() { return R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})"; }
// A notification: it has no id, so no JSON-RPC answer to it is awaited.
std::string initialized_body() { return R"({"jsonrpc":"2.0","method":"notifications/initialized"})"; }

// Streamable HTTP: every request a POST to the url.
asio::awaitable<base::Result<std::vector<McpToolInfo>>> probe_streamable(const McpProbeConfig& config) {
  quarn_http::ClientOptions options;
  options.total_timeout = kMcpTestDeadline;
  options.max_body_bytes = kReplyCap;
  quarn_http::HttpClient client(options);
  // Kept for the whole exchange and copied into each post, so a session id added after the first
  // reply goes out with the later requests.
  auto headers = request_headers(config);
  log::info(kMcpDetectorTarget, "[MCP Detector] 发送 initialize 请求 (session_id: {})", config.session_id);
  auto posting = post(client, config.url, headers, initialize_body());
  auto init = co_await std::move(posting);
  if (!init) co_return base::fail(std::move(init.error()));
  if (auto sid = header_of(init->headers, "mcp-session-id"); sid && valid_session_id(*sid)) {
    log::info(kMcpDetectorTarget, "[MCP Detector] 从响应头获取 session ID: {}", *sid);
    set_header(headers, "Mcp-Session-Id", *sid);
  }
  log::info(kMcpDetectorTarget, "[MCP Detector] Initialize 响应: HTTP {}, 内容:\n{}", status_text(init->status),
            init->body);
  if (init->status < 200 || init->status >= 300) co_return base::fail(status_failure(init->status, init->body));
  auto outcome = classify_initialize(reply_message(init->body, 0));
  if (!outcome) co_return base::fail(std::move(outcome.error()));
  // Tools listed inline, or a server that announces none, end the probe after a single request.
  if (!outcome->ask_for_tools) co_return std::move(outcome->tools);

  // The protocol wants this notification after initialize and before normal requests, so it is
  // awaited and its status checked before tools/list is sent.
  auto notifying = post(client, config.url, headers, initialized_body());
  auto notified = co_await std::move(notifying);
  if (!notified) co_return base::fail(std::move(notified.error()));
  if (notified->status < 200 || notified->status >= 300)
    co_return base::fail(status_failure(notified->status, notified->body));
  auto listing = post(client, config.url, headers, tools_list_body());
  auto listed = co_await std::move(listing);
  if (!listed) co_return base::fail(std::move(listed.error()));
  if (listed->status < 200 || listed->status >= 300) co_return base::fail(status_failure(listed->status, listed->body));
  co_return classify_tools_list(reply_message(listed->body, 1));
}

// Legacy SSE: the stream stays open while the requests go to the endpoint it names.
struct SseSession {
  quarn_http::HttpBody body;
  EventStream stream;
  // One chunk can complete several events; those not yet handed out wait here in order of arrival.
  std::vector<EventStream::Event> pending;

  // Reads on until a chunk completes at least one event, since a chunk may hold only part of one.
  // An ended stream is a failure, because callers are still waiting for something when they ask.
  asio::awaitable<base::Result<EventStream::Event>> next_event() {
    for (;;) {
      if (!pending.empty()) {
        auto e = std::move(pending.front());
        pending.erase(pending.begin());
        co_return e;
      }
      auto reading = body.next();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return base::fail(std::move(chunk.error()));
      if (!*chunk) co_return base::fail("the event stream ended");
      pending = stream.feed(**chunk);
    }
  }

  // The message that answers `id`.
  asio::awaitable<base::Result<json>> reply_to(int id) {
    // Events read while waiting are discarded if they do not match, so replies have to be awaited
    // in the order in which they are expected. The loop has no limit of its own; the timer in
    // run_mcp_test bounds the wait.
    for (;;) {
      auto waiting = next_event();
      auto event = co_await std::move(waiting);
      if (!event) co_return base::fail(std::move(event.error()));
      if (event->name != "message") continue;
      json message = json::parse(event->data, nullptr, false);
      if (message.is_object() && message.contains("id") && message["id"] == json(id)) co_return message;
    }
  }
};

asio::awaitable<base::Result<std::vector<McpToolInfo>>> probe_legacy_sse(const McpProbeConfig& config,
                                                                        quarn_http::HttpClient& client,
                                                                        quarn_http::HttpResponse stream_response) {
  SseSession sse{std::move(stream_response.body), {}, {}};
  std::string endpoint;
  // Nothing can be posted until the server has named the address for it, so events before
  // "endpoint" are dropped.
  for (;;) {
    auto waiting = sse.next_event();
    auto event = co_await std::move(waiting);
    if (!event) co_return base::fail(fmt::format("no endpoint event: {}", event.error().message));
    if (event->name == "endpoint") {
      endpoint = event->data;
      break;
    }
  }
  auto base_url = boost::urls::parse_uri(config.url);
  auto reference = boost::urls::parse_uri_reference(endpoint);
  if (!base_url || !reference) co_return base::fail(fmt::format("unusable endpoint: {}", endpoint));
  boost::urls::url target;
  if (auto r = boost::urls::resolve(*base_url, *reference, target); !r)
    co_return base::fail(fmt::format("unusable endpoint: {}", endpoint));
  const std::string scheme(target.scheme());
  if (scheme != "http" && scheme != "https") co_return base::fail(fmt::format("unusable endpoint: {}", endpoint));
  const std::string message_url(target.buffer());

  auto headers = request_headers(config);
  log::info(kMcpDetectorTarget, "[MCP Detector] 发送 initialize 请求 (session_id: {})", config.session_id);
  auto posting = post(client, message_url, headers, initialize_body());
  auto accepted = co_await std::move(posting);
  if (!accepted) co_return base::fail(std::move(accepted.error()));
  if (accepted->status < 200 || accepted->status >= 300)
    co_return base::fail(status_failure(accepted->status, accepted->body));
  // The POST reply only shows that the request was taken; the answer with id 0 arrives on the open
  // stream.
  auto waiting = sse.reply_to(0);
  auto init = co_await std::move(waiting);
  if (!init) co_return base::fail(std::move(init.error()));
  log::info(kMcpDetectorTarget, "[MCP Detector] Initialize 响应: HTTP {}, 内容:\n{}", status_text(accepted->status),
            compact(*init));
  auto outcome = classify_initialize(*init);
  if (!outcome) co_return base::fail(std::move(outcome.error()));
  if (!outcome->ask_for_tools) co_return std::move(outcome->tools);
  auto notifying = post(client, message_url, headers, initialized_body());
  auto notified = co_await std::move(notifying);
  if (!notified) co_return base::fail(std::move(notified.error()));
  auto listing = post(client, message_url, headers, tools_list_body());
  auto listed = co_await std::move(listing);
  if (!listed) co_return base::fail(std::move(listed.error()));
  if (listed->status < 200 || listed->status >= 300) co_return base::fail(status_failure(listed->status, listed->body));
  // As with initialize, the list is read from the stream and not from the body of the POST reply.
  auto list_waiting = sse.reply_to(1);
  auto list = co_await std::move(list_waiting);
  if (!list) co_return base::fail(std::move(list.error()));
  co_return classify_tools_list(*list);
}

// Tries the legacy transport first with a GET and falls back to streamable HTTP when the reply is
// not a successful event stream. The client lives in this coroutine's frame, and probe_legacy_sse
// uses it by reference while it is awaited.
asio::awaitable<base::Result<std::vector<McpToolInfo>>> probe_sse(const McpProbeConfig& config) {
  quarn_http::ClientOptions options;
  options.max_body_bytes = 0;  // the stream; the deadline bounds it
  quarn_http::HttpClient client(options);
  quarn_http::HttpRequest request;
  request.method = "GET";
  request.url = config.url;
  request.headers = request_headers(config);
  set_header(request.headers, "accept", "text/event-stream");
  // The shared headers describe a JSON body, which this GET does not have.
  for (auto it = request.headers.begin(); it != request.headers.end();) {
    if (lower(it->first) == "content-type") it = request.headers.erase(it);
    else ++it;
  }
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return base::fail(std::move(response.error()));
  const auto type = header_of(response->head.headers, "content-type").value_or("");
  // Parameters are cut off before comparing: "text/event-stream; charset=utf-8" becomes
  // "text/event-stream". Without a semicolon the whole value is compared.
  const bool is_stream = lower(type.substr(0, type.find(';'))) == "text/event-stream";
  if (response->head.status >= 200 && response->head.status < 300 && is_stream) {
    auto probing = probe_legacy_sse(config, client, std::move(*response));
    auto tools = co_await std::move(probing);
    co_return tools;
  }
  // The unread body is given up before the second attempt, which makes a client of its own.
  response->body.cancel();
  // Not a legacy SSE server: a streamable HTTP one answers POST on the same url.
  auto probing = probe_streamable(config);
  auto tools = co_await std::move(probing);
  co_return tools;
}

ordered_json tool_json(const McpToolInfo& tool) {
  ordered_json out;
  out["name"] = tool.name;
  out["description"] = tool.description ? ordered_json(*tool.description) : ordered_json(nullptr);
  // Goes through text to change from json to ordered_json. Since json sorts its members by name,
  // the schema comes out in that order and not in the server's.
  out["input_schema"] = ordered_json::parse(tool.input_schema.dump());
  return out;
}

// A null tools pointer gives "tools": null, for a test that got no list, while an empty vector
// gives an empty array. The time is measured up to this call on the steady clock, so changes of
// the system time do not affect it, and is cut to whole milliseconds.
ordered_json result_json(bool success, std::optional<std::string> error, const std::vector<McpToolInfo>* tools,
                         std::chrono::steady_clock::time_point start) {
  ordered_json out;
  out["success"] = success;
  out["error"] = error ? ordered_json(*error) : ordered_json(nullptr);
  if (tools) {
    ordered_json list = ordered_json::array();
    for (const auto& t : *tools) list.push_back(tool_json(t));
    out["tools"] = std::move(list);
  } else {
    out["tools"] = nullptr;
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  out["response_time"] = static_cast<std::uint64_t>(elapsed.count());
  return out;
}

}  // namespace

// A given message is returned alone, even when it is empty; the code appears only when there is
// none.
std::string format_mcp_error(const std::optional<std::string>& message, const json& code) {
  if (message) return *message;
  return fmt::format("MCP 服务器返回错误 (code: {})", compact(code));
}

// Only the name is required. A description that is not a string counts as absent, and a missing
// inputSchema becomes null.
std::optional<McpToolInfo> mcp_tool_from_json(const json& value) {
  if (!value.is_object() || !value.contains("name") || !value["name"].is_string()) return std::nullopt;
  McpToolInfo tool;
  tool.name = value["name"].get<std::string>();
  if (value.contains("description") && value["description"].is_string())
    tool.description = value["description"].get<std::string>();
  tool.input_schema = value.contains("inputSchema") ? value["inputSchema"] : json(nullptr);
  return tool;
}

// Only a string url is required. Other members of the wrong type are ignored, so the defaults of
// McpProbeConfig stay in place, and header values that are not strings are skipped.
base::Result<McpProbeConfig> read_probe_config(const json& config) {
  if (!config.is_object() || !config.contains("url") || !config["url"].is_string())
    return base::fail("缺少 URL 配置");
  McpProbeConfig out;
  out.url = config["url"].get<std::string>();
  if (config.contains("headers") && config["headers"].is_object()) {
    for (const auto& [name, value] : config["headers"].items())
      if (value.is_string()) out.headers.emplace_back(name, value.get<std::string>());
  }
  if (config.contains("server_type") && config["server_type"].is_string())
    out.server_type = config["server_type"].get<std::string>();
  if (config.contains("session_id") && config["session_id"].is_string())
    out.session_id = config["session_id"].get<std::string>();
  return out;
}

// A probe that fails unexpectedly (libcurl, loaded at its first call, could not be loaded) fails
// the test with its reason at once, instead of leaving the race to the deadline.
asio::awaitable<base::Result<std::vector<McpToolInfo>>> probe_or_failure(
    asio::awaitable<base::Result<std::vector<McpToolInfo>>> probe) {
  try {
    co_return co_await std::move(probe);
  } catch (const std::exception& e) {
    co_return base::fail(e.what());
  }
}

// config is taken by value because the probes keep a reference to it across suspensions; it lives
// in this frame until the race is over. Failures found here are returned as a result with success
// false.
asio::awaitable<ordered_json> run_mcp_test(McpProbeConfig config, std::chrono::milliseconds deadline) {
  auto start = std::chrono::steady_clock::now();
  if (config.server_type == "stdio") co_return result_json(false, "stdio 类型服务器缺少 command 配置", nullptr, start);
  if (config.server_type != "http" && config.server_type != "sse")
    co_return result_json(false, fmt::format("不支持的 MCP 服务器类型: {}", config.server_type), nullptr, start);
  start = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(deadline);
  // Asio coroutines start when they are first awaited, so no request goes out before the race
  // begins.
  auto probe = config.server_type == "sse" ? probe_sse(config) : probe_streamable(config);
  auto probing = probe_or_failure(std::move(probe));
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The index tells who finished first: 0 for the probe, 1 for the timer. std::get<0> below is
  // valid only because index 1 has already returned.
  auto raced = co_await base::race(std::move(probing), std::move(expiry));
  if (raced.index() == 1) co_return result_json(false, "检测超时", nullptr, start);
  auto& tools = std::get<0>(raced);
  if (!tools) co_return result_json(false, fmt::format("MCP 请求失败: {}", tools.error().message), nullptr, start);
  co_return result_json(true, std::nullopt, &*tools, start);
}

// Only an unusable configuration is an error of the call itself. A server that fails its test
// still gives a successful Result, whose JSON has success false and the reason.
asio::awaitable<base::Result<ordered_json>> test_mcp_http_server(json config) {
  auto parsed = read_probe_config(config);
  if (!parsed) co_return base::fail(std::move(parsed.error()));
  auto testing = run_mcp_test(std::move(*parsed));
  auto result = co_await std::move(testing);
  co_return result;
}

}  // namespace quarn::servers
