/*
 * Takes one agent request from its route to its reply: proxy_handle_request finds the route,
 * prepares the upstream request, sends it and relays the answer. A request is passed through when
 * its route and the configured provider speak the same dialect, and is translated from Anthropic
 * to OpenAI in the one mixed pair supported. Preparation also fills a reply context with the
 * route, the stream flag and the agent's model name, and the relay goes by that. Replies, streamed
 * ones included, are collected in full before they are returned, so a failure halfway gives an
 * error and no partial reply. The steps publish events under one request id, with credentials
 * masked and long error details shortened.
 */
#include "model-proxy/translate.h"

#include <deque>
#include <utility>

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/json_scanner.h"
#include "http/client.h"
#include "model-proxy/anthropic.h"
#include "model-proxy/anthropic_to_openai.h"
#include "model-proxy/body_text.h"
#include "model-proxy/model_proxy.h"
#include "model-proxy/openai.h"
#include "model-proxy/openai_to_anthropic.h"
#include "model-proxy/sse.h"

namespace model_proxy {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

constexpr std::string_view kReferer = "https://quarn.dev";
constexpr std::string_view kDefaultAnthropicVersion = "2023-06-01";

// Changes ASCII letters alone, whatever the locale, by adding 32: 'A' is 65 and becomes 97, 'a'.
// Other bytes, UTF-8 among them, stay as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return out;
}

// HTTP header names do not depend on case. Both sides are folded while comparing, so no copies are
// made, and the length check up front is what keeps b[i] in range.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// A received value counts as text when every byte is a tab or printable ASCII.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// An outgoing value is sent as built unless it holds a control character (then empty).
std::string outgoing_value(std::string_view text) {
  // The bytes have to be read as unsigned: as a signed char a UTF-8 byte such as 0xC3 would be
  // negative, count as below 0x20 and empty the whole value. Text beyond ASCII thus goes out here,
  // though is_header_text turns it down.
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return {};
  }
  return std::string(text);
}

// The pointer leads into the list and holds until the list changes. Of repeated headers the first
// wins; null means there is none.
const std::string* first_value(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

// Removes the header in any spelling and any number before adding it once at the end, so the list
// holds exactly one afterwards. A plain emplace_back would leave an earlier value in front, and
// first_value would return that one.
void set_header(HeaderList& headers, std::string_view name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (iequals(it->first, name)) {
      // erase already returns the element that follows, so the iterator is moved on just in the
      // other branch.
      it = headers.erase(it);
    } else {
      ++it;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

// Steps shared by the pass-through builders: the body with the override, and the reply context.
void passthrough_body(const ProxyConfig& config, json received, ProxyRoute route, PreparedUpstreamRequest& out) {
  // These values stand for a body that is not an object, or an object without the members. Such a
  // body is not refused here; it goes upstream and the provider judges it.
  out.reply_context.route = route;
  out.reply_context.stream = false;
  out.reply_context.model = "unknown";
  std::optional<std::string> target;
  if (received.is_object()) {
    // Just a JSON boolean counts: "stream":"true" leaves the flag false, and the reply is then
    // read as one JSON body.
    if (auto it = received.find("stream"); it != received.end() && it->is_boolean()) {
      out.reply_context.stream = it->get<bool>();
    }
    std::optional<std::string_view> requested;
    if (auto it = received.find("model"); it != received.end()) {
      // Three outcomes: no model member keeps "unknown", a model that is not a string gives an
      // empty name, and a string is taken as it is. This is the agent's name, recorded before the
      // override below.
      out.reply_context.model = it->is_string() ? it->get<std::string>() : std::string();
      // A view into the string inside `received`, so model_for has to be asked before that member
      // is overwritten.
      if (it->is_string()) requested = it->get_ref<const std::string&>();
    }
    target = model_for(config, requested);
    if (target) received["model"] = std::move(*target);
  }
  // Moving the string out of `target` leaves the optional engaged, so this still tells whether an
  // override took place.
  out.body_as_received = !target;
  out.body = std::move(received);
}

// Leaving out the status marks a failure on the way instead of an answer of the upstream;
// proxy_error_into_response makes it a 500 worth retrying.
ProxyError upstream_error(std::string detail, std::optional<std::uint16_t> status = std::nullopt) {
  return UpstreamError{std::move(detail), status};
}

// Names are compared as they stand, so this relies on the response head holding them in lower
// case. The first content-type decides, and the prefix test lets parameters follow, as in
// "text/event-stream; charset=utf-8".
bool is_event_stream(const quarn_http::ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (name == "content-type") return lower(value).starts_with("text/event-stream");
  }
  return false;
}

std::string content_type_of(const quarn_http::ResponseHead& head) {
  for (const auto& [name, value] : head.headers) {
    if (name == "content-type") return value;
  }
  return {};
}

// A relayed reply has status 200 whichever 2xx the upstream sent, and carries none of the
// upstream's headers but the kind of content.
ProxyReply reply(std::string_view content_type, std::string body) {
  return ProxyReply{200, {{"content-type", std::string(content_type)}}, std::move(body)};
}

// By default dump throws on a string that is not valid UTF-8; here the bad bytes are replaced, so
// a stray byte in relayed text cannot break off a request.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// ---- The relay ----------------------------------------------------------------------------

// Feeds the reader from the body until it has an event, or the stream has ended (false): at the
// end of the body or at a "[DONE]" data line.
asio::awaitable<base::Result<bool>> next_sse_event(SseReader& reader, quarn_http::HttpBody& body,
                                                   SseEvent<std::string>& event, std::string_view source_prefix) {
  // The reader is asked before the body, because one piece of the body may hold several events and
  // one event may span several pieces. More is read just when the reader has used up what it was
  // given.
  for (;;) {
    auto step = reader.next(event);
    if (!step) co_return base::fail(std::move(step.error()));
    if (*step == SseReader::Step::event) co_return true;
    if (*step == SseReader::Step::end) co_return false;
    auto reading = body.next();
    auto chunk = co_await std::move(reading);
    // Just failures of the body itself get the source prefix; a parse error from the reader is
    // returned with its own message.
    if (!chunk) co_return base::fail(std::string(source_prefix) + chunk.error().message);
    if (!*chunk) {
      // The end of the body does not end the loop. The reader is told and asked once more, and its
      // own end step is what finishes the stream.
      reader.end_of_input();
    } else {
      reader.feed(**chunk);
    }
  }
}

// A1 and C1.
asio::awaitable<std::variant<ProxyReply, ProxyError>> relay_json(quarn_http::HttpBody& body, const ProxyConfig& config,
                                                                 const ReplyContext& context, std::string_view prefix,
                                                                 bool rename) {
  auto reading = body.read_all();
  auto text = co_await std::move(reading);
  if (!text) co_return upstream_error(std::string(prefix) + text.error().message);
  auto value = read_json_text(*text);
  if (!value) co_return upstream_error(std::string(prefix) + value.error().message);
  // The agent sees the model it asked for, even if an override made another one answer. The member
  // is added when the reply lacks it.
  if (value->is_object()) (*value)["model"] = context.model;
  if (rename) rename_bash_tool_uses(*value, config.rename_bash_tool);
  co_return reply("application/json", dump(*value));
}

// A2 and C2.
asio::awaitable<std::variant<ProxyReply, ProxyError>> relay_event_stream(quarn_http::HttpBody& body,
                                                                         const ProxyConfig& config,
                                                                         const ReplyContext& context, bool anthropic) {
  // The two prefixes together tell where a stream failed. A broken connection reads "parse sse:
  // ..." on the Anthropic side and "sse: byte stream: ..." on the OpenAI side, while a bad event
  // reads "sse: ..." without the middle part.
  const std::string prefix = anthropic ? "parse sse: " : "sse: ";
  const std::string source_prefix = anthropic ? "" : "byte stream: ";
  SseReader reader;
  // An Anthropic stream ends with message_stop, or with an error frame of the upstream's, which
  // the agent gets as it came, with the upstream's error type and message.
  bool saw_end = false;
  std::string frames;
  for (;;) {
    // A new event for each turn, so that an id, name or retry of the previous frame cannot carry
    // over into one that has none.
    SseEvent<std::string> event;
    auto reading = next_sse_event(reader, body, event, source_prefix);
    auto got = co_await std::move(reading);
    if (!got) co_return upstream_error(prefix + got.error().message);
    if (!*got) break;
    auto data = read_json_text(event.data);
    if (!data) co_return upstream_error(prefix + data.error().message);
    if (anthropic) {
      if (data->is_object()) {
        auto type = data->find("type");
        if (type != data->end() && type->is_string()) {
          const auto& name = type->get_ref<const std::string&>();
          // In an Anthropic stream the model stands in the message inside message_start, not at
          // the top level as in an OpenAI chunk, so this is the one frame to change.
          if (name == "message_start") {
            auto message = data->find("message");
            if (message != data->end() && message->is_object()) (*message)["model"] = context.model;
          } else if (name == "message_stop" || name == "error") {
            // Reading goes on after this: later frames are still relayed, and the flag is looked
            // at when the stream is over.
            saw_end = true;
          }
        }
      }
      rename_bash_tool_uses(*data, config.rename_bash_tool);
    } else if (data->is_object()) {
      (*data)["model"] = context.model;
    }
    SseEvent<json> frame{std::move(*data), std::move(event.id), std::move(event.event), event.retry};
    frames += write_sse_frame(frame);
  }
  // Without this a connection closed early would look like a finished answer, since the end of the
  // body is no error to the reader.
  if (anthropic && !saw_end) co_return upstream_error(prefix + "the event stream ended without message_stop");
  // An OpenAI stream's "[DONE]" line ended the reading and is not passed on, whether the stream
  // had one or simply ended.
  co_return reply("text/event-stream", std::move(frames));
}

// B1.
asio::awaitable<std::variant<ProxyReply, ProxyError>> relay_translated_json(quarn_http::HttpBody& body) {
  // The prefix of an error names the stage: "parse json: " for reading and parsing, "convert: "
  // for a valid completion that has no Anthropic form, for example "convert: chat completion
  // contained no choices".
  auto reading = body.read_all();
  auto text = co_await std::move(reading);
  if (!text) co_return upstream_error("parse json: " + text.error().message);
  auto completion = deserialize_chat_completion(*text);
  if (!completion) co_return upstream_error("parse json: " + completion.error().message);
  auto message = openai_to_anthropic_response(std::move(*completion));
  if (!message) co_return upstream_error("convert: " + message.error().message);
  std::string out;
  serialize_anthropic_message(*message, out);
  co_return reply("application/json", std::move(out));
}

// B2: each chunk is converted as it arrives.
asio::awaitable<std::variant<ProxyReply, ProxyError>> relay_translated_stream(quarn_http::HttpBody& body,
                                                                              const ReplyContext& context) {
  SseReader reader;
  ChunkConverter converter;
  std::deque<AnthropicStreamEvent> events;
  std::string frames;
  // Writes the waiting events as frames and empties the queue. It runs after each chunk and once
  // more after finish, since one chunk may give several events or none.
  const auto flush = [&] {
    for (auto& e : events) {
      if (auto* start = std::get_if<MessageStartEvent>(&e)) start->message.model = context.model;
      // The name has to be taken before the event is moved into the frame on the next line.
      std::string name(stream_event_type(e));
      SseEvent<AnthropicStreamEvent> frame{std::move(e), std::nullopt, std::move(name), std::nullopt};
      write_anthropic_sse_event(frame, frames);
    }
    // The events were moved from above; left in the queue they would be written again with the
    // next chunk.
    events.clear();
  };
  for (;;) {
    SseEvent<std::string> event;
    auto reading = next_sse_event(reader, body, event, "");
    auto got = co_await std::move(reading);
    if (!got) co_return upstream_error("parse sse: " + got.error().message);
    if (!*got) break;
    auto chunk = deserialize_chat_completion_chunk(event.data);
    if (!chunk) co_return upstream_error("parse sse: " + chunk.error().message);
    converter.convert(*chunk, events);
    flush();
  }
  // The end of the stream may call for closing events or turn out to be an error, which the
  // converter can tell just now. What it adds is written by the flush below.
  if (auto finished = converter.finish(events); !finished) {
    co_return upstream_error("parse sse: " + finished.error().message);
  }
  flush();
  co_return reply("text/event-stream", std::move(frames));
}

asio::awaitable<std::variant<ProxyReply, ProxyError>> relay(quarn_http::HttpResponse& response, const ProxyConfig& config,
                                                            const ReplyContext& context) {
  const bool anthropic_route = context.route == ProxyRoute::AnthropicMessages;
  // A provider may answer a streamed request with plain JSON or a web page. Caught here, the error
  // names the content type; the SSE reader would have to make sense of the body otherwise. The
  // opposite case has no check of its own.
  if (context.stream && !is_event_stream(response.head)) {
    const std::string prefix = anthropic_route ? "parse sse: " : "sse: ";
    co_return upstream_error(fmt::format("{}the upstream answered a streamed request with content type '{}'",
                                         prefix, content_type_of(response.head)));
  }
  if (anthropic_route && config.provider == Provider::anthropic) {
    if (context.stream) {
      auto relayed = relay_event_stream(response.body, config, context, true);
      co_return co_await std::move(relayed);
    }
    auto relayed = relay_json(response.body, config, context, "parse json: ", true);
    co_return co_await std::move(relayed);
  }
  // The provider is OpenAI from here on, since proxy_handle_request turns down other providers on
  // this route before sending, so the reply needs translating.
  if (anthropic_route) {
    if (context.stream) {
      auto relayed = relay_translated_stream(response.body, context);
      co_return co_await std::move(relayed);
    }
    auto relayed = relay_translated_json(response.body);
    co_return co_await std::move(relayed);
  }
  // What remains is the OpenAI route, which exists as a pass-through alone. The renaming of tool
  // uses belongs to the Anthropic form and is off here.
  if (context.stream) {
    auto relayed = relay_event_stream(response.body, config, context, false);
    co_return co_await std::move(relayed);
  }
  auto relayed = relay_json(response.body, config, context, "json: ", false);
  co_return co_await std::move(relayed);
}

void publish(const ProxyServerState& state, ModelProxyEvent event) { state.events.send(std::move(event)); }

// Events get their own copy with the detail cut to size; the error returned to the agent keeps the
// full text.
std::optional<ProxyError> event_error(const std::optional<ProxyError>& error) {
  if (!error) return std::nullopt;
  return error_for_event(*error);
}

}  // namespace

// The match is exact: another method, a trailing slash or a query in `path` finds no route, and
// the agent gets a 404, not a 405.
std::optional<ProxyRoute> find_route(std::string_view method, std::string_view path) {
  if (method != "POST") return std::nullopt;
  if (path == route_path(ProxyRoute::AnthropicMessages)) return ProxyRoute::AnthropicMessages;
  if (path == route_path(ProxyRoute::OpenAiChatCompletions)) return ProxyRoute::OpenAiChatCompletions;
  return std::nullopt;
}

// Walks the whole text but keeps just the two members that passthrough_body looks at:
// {"model":"a","messages":[...],"stream":true} gives {"model":"a","stream":true}. The long message
// list is checked as JSON without being built in memory. The result must lead to the same
// decisions as a full read, because it stands in for one when choosing the model.
base::Result<json> read_passthrough_head(std::string_view text) {
  base::json::Reader r(text);
  // Text that does not start an object has no members to pick, so it is read in full; an array or
  // a number is still a valid result here.
  if (r.peek() != '{') return read_json_text(text);
  if (auto s = r.begin_object("any value"); !s) return std::unexpected(std::move(s.error()));
  json head = json::object();
  bool first = true;
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, key, scratch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    std::optional<std::string> kept;
    if (key == "model" || key == "stream") kept.emplace(key);  // the key view may point into scratch
    if (auto s = r.expect_colon(); !s) return std::unexpected(std::move(s.error()));
    if (kept) {
      json value;
      if (auto s = r.read_json(value); !s) return std::unexpected(std::move(s.error()));
      head[*kept] = std::move(value);  // a repeated key: the later value, as a whole read keeps
    } else if (auto s = r.check_json(); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  r.end_object();
  if (auto s = r.finish(); !s) return std::unexpected(std::move(s.error()));
  return head;
}

// May run twice for one request, first with the picked members and then with the whole body, so it
// builds its result from the arguments alone and keeps nothing.
PreparedUpstreamRequest prepare_anthropic_passthrough(const ProxyConfig& config, const HeaderList& headers,
                                                      json body) {
  PreparedUpstreamRequest out;
  const auto* version = first_value(headers, "anthropic-version");
  // The API requires a version header. An agent that sends none, or one with bytes outside
  // printable ASCII and tab, gets the default.
  out.headers.emplace_back("anthropic-version", version && is_header_text(*version)
                                                    ? *version
                                                    : std::string(kDefaultAnthropicVersion));
  // Repeated beta headers are passed on one by one in their order, so several features can be
  // asked for at once.
  for (const auto& [name, value] : headers) {
    if (iequals(name, "anthropic-beta")) out.headers.emplace_back("anthropic-beta", value);
  }
  // A configured key goes out in both forms, for upstreams that read one or the other, and the
  // agent's own credentials are then not looked at. They are forwarded just when there is no key
  // and the config allows it.
  if (config.api_key) {
    out.headers.emplace_back("x-api-key", outgoing_value(*config.api_key));
    out.headers.emplace_back("authorization", outgoing_value("Bearer " + *config.api_key));
  } else if (forwards_agent_credentials(config)) {
    if (const auto* key = first_value(headers, "x-api-key")) out.headers.emplace_back("x-api-key", *key);
    if (const auto* auth = first_value(headers, "authorization")) out.headers.emplace_back("authorization", *auth);
  }
  out.endpoint_path = "/v1/messages";
  passthrough_body(config, std::move(body), ProxyRoute::AnthropicMessages, out);
  return out;
}

std::variant<PreparedUpstreamRequest, ProxyError> prepare_anthropic_to_openai(const ProxyConfig& config,
                                                                              const HeaderList& headers,
                                                                              const json& body) {
  auto params = deserialize_create_message_params(body);
  if (!params) return MalformedRequest{"deserialize: " + params.error().message};
  PreparedUpstreamRequest out;
  out.reply_context.route = ProxyRoute::AnthropicMessages;
  // Model and stream flag have to be read before `params` is moved into the conversion below. The
  // context keeps the agent's model name; the override after the conversion changes the outgoing
  // request alone.
  out.reply_context.model = params->model;
  out.reply_context.stream = params->stream.value_or(false);
  auto chat = anthropic_to_openai_request(std::move(*params));
  if (auto target = model_for(config, out.reply_context.model)) chat.model = std::move(*target);
  if (config.api_key) {
    out.headers.emplace_back("authorization", outgoing_value("Bearer " + *config.api_key));
  } else if (forwards_agent_credentials(config)) {
    if (const auto* auth = first_value(headers, "authorization")) out.headers.emplace_back("authorization", *auth);
    // Anthropic clients send their key as x-api-key, which OpenAI does not read, so it becomes a
    // bearer token. It wins over an authorization header: "Bearer a" together with the key b goes
    // out as the single header "Bearer b".
    if (const auto* key = first_value(headers, "x-api-key")) {
      set_header(out.headers, "authorization", "Bearer " + (is_header_text(*key) ? *key : std::string()));
    }
  }
  out.headers.emplace_back("content-type", "application/json");
  out.endpoint_path = "/v1/chat/completions";
  out.body = serialize_create_chat_completion_params(chat);
  return out;
}

PreparedUpstreamRequest prepare_openai_passthrough(const ProxyConfig& config, const HeaderList& headers,
                                                   json body) {
  PreparedUpstreamRequest out;
  if (config.api_key) {
    out.headers.emplace_back("authorization", outgoing_value("Bearer " + *config.api_key));
  } else if (forwards_agent_credentials(config)) {
    if (const auto* auth = first_value(headers, "authorization")) out.headers.emplace_back("authorization", *auth);
  }
  // No content type is set for a pass-through; proxy_handle_request adds it when it builds the
  // call.
  out.endpoint_path = "/v1/chat/completions";
  passthrough_body(config, std::move(body), ProxyRoute::OpenAiChatCompletions, out);
  return out;
}

// Joins the paths without doubling the version. For the endpoint /v1/messages a base path of /
// gives /v1/messages, /v1 gives /v1/messages, /proxy gives /proxy/v1/messages, and /v1/messages
// stays as it is. A query in the base is kept.
std::string upstream_url(boost::urls::url_view base, std::string_view endpoint_path) {
  boost::urls::url url(base);
  // The path is taken and set back in its percent-encoded form, so an escape such as %20 is not
  // encoded a second time.
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string endpoint(endpoint_path);
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.erase(0, 1);
  endpoint = "/" + endpoint;
  if (path.ends_with(endpoint)) {
    // The base already names the endpoint.
  } else if (endpoint.starts_with("/v1/") && path.ends_with("/v1")) {
    // Skips the three characters "/v1" that the base already has: /v1/messages adds /messages.
    path += endpoint.substr(3);
  } else {
    path += endpoint;
  }
  url.set_encoded_path(path);
  url.remove_fragment();
  return std::string(url.buffer());
}

// Prepares headers for events, never for sending. Order and repeated headers are kept, names come
// out in lower case.
HeaderList mask_headers(const HeaderList& headers) {
  HeaderList out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) {
    const auto n = lower(name);
    // Searching for parts of names also covers headers not known in advance, such as
    // proxy-authorization or set-cookie. The price is that a harmless one with "token" in its
    // name, say a token count, is masked too.
    const bool secret = n.find("auth") != std::string::npos || n.find("key") != std::string::npos ||
                        n.find("token") != std::string::npos || n.find("cookie") != std::string::npos ||
                        n.find("secret") != std::string::npos;
    out.emplace_back(n, secret ? std::string(kMaskedValue) : value);
  }
  return out;
}

ProxyError error_for_event(const ProxyError& error) {
  const auto* upstream = std::get_if<UpstreamError>(&error);
  if (!upstream || upstream->detail.size() <= kEventDetailLimit) return error;
  // The detail is longer than the limit at this point, so the byte at `cut` exists. UTF-8
  // continuation bytes have the form 10xxxxxx: if the cut falls on the 0xA9 of the pair 0xC3 0xA9,
  // the loop steps back one and leaves out both.
  std::size_t cut = kEventDetailLimit;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(upstream->detail[cut]) & 0xC0) == 0x80) --cut;
  UpstreamError shortened{upstream->detail.substr(0, cut), upstream->upstream_status};
  // The count starts from the adjusted cut, so it includes bytes the loop gave up. The note comes
  // on top, so the result can be a little longer than the limit.
  shortened.detail += fmt::format("... ({} more bytes)", upstream->detail.size() - cut);
  return shortened;
}

// Goes through the value to any depth, since a tool use sits in the content list of a whole
// message but under content_block in a stream event. Both members must match exactly; an object
// that merely has the name is left alone.
void rename_bash_tool_uses(json& value, bool enabled) {
  if (!enabled) return;
  if (value.is_array()) {
    for (auto& element : value) rename_bash_tool_uses(element, true);
    return;
  }
  if (!value.is_object()) return;
  auto type = value.find("type");
  auto name = value.find("name");
  if (type != value.end() && name != value.end() && type->is_string() && name->is_string() &&
      type->get_ref<const std::string&>() == "tool_use" && name->get_ref<const std::string&>() == "Bash") {
    *name = "mcp__acp__Bash";
  }
  for (auto& [key, member] : value.items()) rename_bash_tool_uses(member, true);
}

ProxyReply proxy_error_into_response(ProxyError error) {
  std::uint16_t status = 500;
  std::string type;
  std::string message;
  bool retry = false;
  if (std::holds_alternative<UnknownEndpoint>(error)) {
    status = 404;
    type = "not_found";
    message = "unknown endpoint";
  } else if (auto* malformed = std::get_if<MalformedRequest>(&error)) {
    status = 400;
    type = "invalid_request_error";
    message = std::move(malformed->message);
  } else if (std::holds_alternative<UnsupportedTranslation>(error)) {
    status = 404;
    type = "not_found";
    message = proxy_error_fmt(error);
  } else {
    auto& upstream = std::get<UpstreamError>(error);
    const auto s = upstream.upstream_status;
    // A missing status or one that does not have three digits becomes 500; others reach the agent
    // as the upstream gave them. So 429 stays 429 with rate_limit_error and a retry, while 404
    // gives not_found_error and none.
    status = s && *s >= 100 && *s <= 999 ? *s : 500;
    switch (status) {
      case 401: type = "authentication_error"; break;
      case 403: type = "permission_error"; break;
      case 404: type = "not_found_error"; break;
      case 429: type = "rate_limit_error"; break;
      default: type = "api_error"; break;
    }
    // Worth another try: the upstream's transient statuses, and failures on the way (no status,
    // so 500).
    retry = status == 408 || status == 409 || status == 429 || (status >= 500 && status <= 599);
    message = std::move(upstream.detail);
  }
  // Both routes get the error in this Anthropic form. The retry header is for client SDKs that let
  // it overrule their own judgement of the status.
  json body = {{"error", {{"message", std::move(message)}, {"type", std::move(type)}}}, {"type", "error"}};
  return ProxyReply{status,
                    {{"content-type", "application/json"}, {"x-should-retry", retry ? "true" : "false"}},
                    dump(body)};
}

ProxyReply proxy_error_response(ProxyOutcome outcome) {
  if (auto* r = std::get_if<ProxyReply>(&outcome)) return std::move(*r);
  return proxy_error_into_response(std::move(std::get<ProxyError>(outcome)));
}

asio::awaitable<ProxyOutcome> proxy_handle_request(const ProxyServerState& state, ProxyRequest request) {
  // One counter is shared by concurrent requests, and the atomic add gives each its own id, by
  // which its events can be put together.
  const std::uint64_t id = state.next_request_id->fetch_add(1);
  // Fetched once and used to the end, so a config changed while the request is under way cannot
  // mix one provider's address with another's key.
  const auto config = state.config();

  // Route, body, preparation.
  std::optional<ProxyError> failure;
  std::optional<PreparedUpstreamRequest> prepared;
  std::string received;
  const auto route = find_route(request.method, request.path);
  if (!route) {
    failure = UnknownEndpoint{};
  } else {
    auto read = request.read_body();
    auto body = co_await std::move(read);
    const bool passthrough = (*route == ProxyRoute::AnthropicMessages && config->provider == Provider::anthropic) ||
                             (*route == ProxyRoute::OpenAiChatCompletions && config->provider == Provider::openai);
    // Used for the picked members first and, if the model is replaced, again for the whole body.
    const auto prepare_passthrough = [&](json value) {
      return *route == ProxyRoute::AnthropicMessages
                 ? prepare_anthropic_passthrough(*config, request.headers, std::move(value))
                 : prepare_openai_passthrough(*config, request.headers, std::move(value));
    };
    if (!body) {
      failure = MalformedRequest{body.error().message};
    } else if (passthrough) {
      // The text goes upstream as it came unless a model of ours replaces the agent's, so only the
      // members the pass-through looks at are read into a value; a replaced model needs it whole.
      auto head = read_passthrough_head(*body);
      if (!head) {
        failure = MalformedRequest{"deserialize: " + head.error().message};
      } else if (prepared = prepare_passthrough(std::move(*head)); prepared->body_as_received) {
        // The prepared body holds just the picked members here and must not be sent. The received
        // text is kept for the call instead and goes out byte for byte.
        received = std::move(*body);
      } else if (auto whole = read_json_text(*body); !whole) {
        failure = MalformedRequest{"deserialize: " + whole.error().message};
      } else {
        // Replaces the first preparation completely. With the agent's model a mapped to b, the
        // first pass finds the override, and this one puts b into the full body that is sent.
        prepared = prepare_passthrough(std::move(*whole));
      }
    } else if (auto value = read_json_text(*body); !value) {
      failure = MalformedRequest{"deserialize: " + value.error().message};
    } else if (*route == ProxyRoute::AnthropicMessages && config->provider == Provider::openai) {
      auto made = prepare_anthropic_to_openai(*config, request.headers, *value);
      if (auto* p = std::get_if<PreparedUpstreamRequest>(&made)) {
        prepared = std::move(*p);
      } else {
        failure = std::move(std::get<ProxyError>(made));
      }
    } else {
      // Reached just after the body was read as JSON, so for an unsupported pair broken JSON gives
      // a 400 and valid JSON this 404.
      failure = UnsupportedTranslation{route_dialect(*route), config->provider};
    }
  }
  // Published before the early return, so refused requests show up as well, unknown paths
  // included.
  publish(state, RequestEvent{id, request.method, request.path, mask_headers(request.headers), event_error(failure)});
  if (failure) co_return std::move(*failure);

  // The upstream call.
  auto& up = *prepared;
  // These three replace what preparation may have put in, so that each goes out once.
  set_header(up.headers, "User-Agent", outgoing_value("Quarn/" + config->client_version.value_or("unknown")));
  set_header(up.headers, "HTTP-Referer", std::string(kReferer));
  set_header(up.headers, "X-Title", "Quarn");
  quarn_http::HttpRequest call;
  call.method = "POST";
  call.url = upstream_url(config->base_url, up.endpoint_path);
  call.headers = up.headers;
  // Added to the call alone, after the headers were copied; for a pass-through the event below
  // therefore does not list it.
  if (!first_value(call.headers, "content-type")) call.headers.emplace_back("content-type", "application/json");
  call.body = up.body_as_received ? std::move(received) : dump(up.body);
  up.body = json();  // the text is what goes out; the value is not needed any more
  auto sending = state.http_client->send(std::move(call));
  auto sent = co_await std::move(sending);
  if (!sent) failure = upstream_error("libcurl: " + sent.error().message);
  // Published after the send has come back, so that a failure to connect can be part of it.
  publish(state, UpstreamRequestEvent{id, "POST", up.endpoint_path, mask_headers(up.headers), config,
                                      event_error(failure)});
  if (failure) co_return std::move(*failure);

  // The status.
  auto& response = *sent;
  const std::uint16_t status = response.head.status;
  // Redirects count as failures here too: anything outside 200 to 299 becomes an error carrying
  // the upstream's status.
  if (status < 200 || status > 299) {
    // If the error body cannot be read, its text is left empty and the status is still reported,
    // as that matters more to the agent.
    auto reading = response.body.read_all();
    auto text = co_await std::move(reading);
    // Decoded by the character set the reply declares, as a text body is read.
    std::string body_text = text ? decode_body_text(*text, content_type_of(response.head)) : std::string();
    failure = upstream_error(fmt::format("HTTP {} {}: {}", status, quarn_http::reason_phrase(status), body_text), status);
  }
  publish(state, UpstreamResponseEvent{id, status, mask_headers(response.head.headers), config, event_error(failure)});
  if (failure) co_return std::move(*failure);

  // The relay.
  auto relaying = relay(response, *config, up.reply_context);
  auto relayed = co_await std::move(relaying);
  // The relay may stop before the body ends, at a "[DONE]" line or on an error, so what remains of
  // the transfer is given up here.
  response.body.cancel();
  if (auto* r = std::get_if<ProxyReply>(&relayed)) {
    publish(state, ResponseEvent{id, r->status, mask_headers(r->headers), std::nullopt});
    co_return std::move(*r);
  }
  auto& error = std::get<ProxyError>(relayed);
  // Relay errors carry no status, so the agent will get a 500, and the event says the same. Just
  // the event's copy is shortened; the full error is returned.
  publish(state, ResponseEvent{id, 500, {}, error_for_event(error)});
  co_return std::move(error);
}

}  // namespace model_proxy
