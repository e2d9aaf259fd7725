/*
 * Turns JSON bodies of Anthropic message requests into typed parameters, and typed replies and
 * stream events back into JSON text. A request is parsed into a JSON value, written out again and
 * read as a record; the codecs at the end handle the fields that can take several forms. A codec
 * looks at the first character or at the object's "type" member, then reads the matching
 * alternative from the same text. The writers append to one string owned by the caller, so a
 * nested object must be closed before its parent goes on. Read failures come back as result
 * values, and the writers report none.
 */
#include "model-proxy/anthropic.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace model_proxy {

namespace {

// The order must follow the values of AnthropicStopReason, because stop_reason_name uses the
// enum's value as the index.
constexpr std::array<std::string_view, 6> kStopReasonNames = {
    "end_turn", "max_tokens", "stop_sequence", "tool_use", "pause_turn", "refusal"};

// The reader's position suffix, " at line L column C", taken off a message about a value that was
// re-written from the parsed body: its lines and columns are not those of the agent's text.
std::string without_position(std::string message) {
  const auto at = message.rfind(" at line ");
  if (at == std::string::npos) return message;
  // 9 is the length of " at line ", as 8 further down is that of " column ". The view points into
  // message, so it must not be used after the resize.
  const std::string_view tail = std::string_view(message).substr(at + 9);
  const auto column = tail.find(" column ");
  if (column == std::string_view::npos) return message;
  const auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // The suffix goes only when both parts are digits right to the end; otherwise the message is
  // returned whole.
  if (!digits(tail.substr(0, column)) || !digits(tail.substr(column + 8))) return message;
  message.resize(at);
  return message;
}

}  // namespace

std::string_view message_role_name(MessageRole role) noexcept {
  // Any value other than user is written as "assistant".
  return role == MessageRole::user ? "user" : "assistant";
}

std::string_view stop_reason_name(AnthropicStopReason reason) noexcept {
  // The index is not checked, so a new enum value needs its name in the table first.
  return kStopReasonNames[static_cast<std::size_t>(reason)];
}

// read_record works on text, so the parsed value is written out again before it is read. An
// error's position would count in that second text, which the caller has never seen, and is
// therefore removed.
base::Result<CreateMessageParams> deserialize_create_message_params(const nlohmann::json& body) {
  std::string text;
  base::json::write_json(body, text);
  auto params = base::json::read_record<CreateMessageParams>(text);
  if (!params) return base::fail(without_position(std::move(params.error().message)));
  return params;
}

base::Result<CreateMessageParams> deserialize_create_message_params_text(std::string_view body) {
  base::json::Reader r(body);
  nlohmann::json value;
  // Errors from this parse and from finish() keep their position, because it refers to the
  // caller's own text. Those from the conversion that follows have lost it.
  if (auto s = r.read_json(value); !s) return base::fail(std::move(s.error()));
  if (auto s = r.finish(); !s) return base::fail(std::move(s.error()));
  return deserialize_create_message_params(value);
}

// ---- Writing replies and events --------------------------------------------------------------

namespace {

using base::json::write_string;

// Appends members of one object; the first one gets no comma.
class ObjectWriter {
 public:
  // Writes the opening brace at once. There is no destructor to write the closing one, so close()
  // has to be called once, after the last member.
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Returns the output string right after the colon, and the caller must append exactly one value
  // before asking for the next key. Two numbers a and b come out as {"a":1,"b":2}.
  std::string& key(std::string_view name) {
    if (!first_) out_.push_back(',');
    first_ = false;
    write_string(name, out_);
    out_.push_back(':');
    return out_;
  }
  // key() is evaluated as an argument, so the name and colon are in the string before write_string
  // adds the value.
  void text(std::string_view name, std::string_view value) { write_string(value, key(name)); }
  void number(std::string_view name, std::uint64_t value) {
    base::json::write_value(value, key(name));
  }
  // An absent number leaves the whole member out and does not write null; no comma is written for
  // it either.
  void optional_number(std::string_view name, const std::optional<std::uint64_t>& value) {
    if (value) number(name, *value);
  }
  void json(std::string_view name, const nlohmann::json& value) {
    base::json::write_json(value, key(name));
  }
  void close() { out_.push_back('}'); }

 private:
  // A reference, so the string must outlive the writer. Nested writers share it, each with its own
  // first_ flag, which keeps their commas apart.
  std::string& out_;
  bool first_ = true;
};

void serialize_server_tool_usage(const ServerToolUsage& usage, std::string& out) {
  ObjectWriter o(out);
  o.number("web_search_requests", usage.web_search_requests);
  o.close();
}

// The input and output counts are always written, zero included; the other members appear only
// when they are set.
void serialize_usage(const AnthropicUsage& usage, std::string& out) {
  ObjectWriter o(out);
  o.number("input_tokens", usage.input_tokens);
  o.number("output_tokens", usage.output_tokens);
  if (usage.cache_creation) {
    // key() has just written the member's name, so this inner writer's object becomes its value.
    // It must be closed before o writes again.
    ObjectWriter c(o.key("cache_creation"));
    c.number("ephemeral_1h_input_tokens", usage.cache_creation->ephemeral_1h_input_tokens);
    c.number("ephemeral_5m_input_tokens", usage.cache_creation->ephemeral_5m_input_tokens);
    c.close();
  }
  o.optional_number("cache_creation_input_tokens", usage.cache_creation_input_tokens);
  o.optional_number("cache_read_input_tokens", usage.cache_read_input_tokens);
  if (usage.server_tool_use) serialize_server_tool_usage(*usage.server_tool_use, o.key("server_tool_use"));
  if (usage.service_tier) o.text("service_tier", *usage.service_tier);
  o.close();
}

// Merges the lambdas into one overload set for std::visit. An alternative that no lambda accepts
// fails to compile, so a new variant member cannot be forgotten in the writers below.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

void serialize_content_block(const ResponseContentBlock& block, std::string& out) {
  // The writer is opened before the visit and closed after it, so a branch adds its members,
  // starting with "type", and must not close the object.
  ObjectWriter o(out);
  std::visit(Overloaded{
                 [&](const ResponseTextBlock& b) {
                   o.text("type", "text");
                   o.text("text", b.text);
                 },
                 [&](const ResponseThinkingBlock& b) {
                   o.text("type", "thinking");
                   o.text("signature", b.signature);
                   o.text("thinking", b.thinking);
                 },
                 [&](const ResponseRedactedThinkingBlock& b) {
                   o.text("type", "redacted_thinking");
                   o.text("data", b.data);
                 },
                 [&](const ResponseToolUseBlock& b) {
                   o.text("type", "tool_use");
                   o.text("id", b.id);
                   // Written as a JSON value of its own and not as a quoted string, unlike the id
                   // and name around it.
                   o.json("input", b.input);
                   o.text("name", b.name);
                 },
                 [&](const ResponseServerToolUseBlock& b) {
                   o.text("type", "server_tool_use");
                   o.text("id", b.id);
                   o.json("input", b.input);
                   o.text("name", b.name);
                 },
                 [&](const ResponseWebSearchToolResultBlock&) {
                   o.text("type", "web_search_tool_result");
                 },
             },
             block);
  o.close();
}

void serialize_anthropic_message(const AnthropicMessage& message, std::string& out) {
  ObjectWriter o(out);
  o.text("id", message.id);
  o.text("type", "message");
  // This is the same string as out. The array's brackets and commas are written by hand, since
  // ObjectWriter keeps track of its own members only; an empty list gives [].
  std::string& content = o.key("content");
  content.push_back('[');
  for (std::size_t i = 0; i < message.content.size(); ++i) {
    if (i != 0) content.push_back(',');
    serialize_content_block(message.content[i], content);
  }
  content.push_back(']');
  o.text("model", message.model);
  o.text("role", message_role_name(message.role));
  // The pairs hold pointers to the two optionals, which avoids copying them: *value is the
  // optional and **value its text.
  for (const auto& [name, value] :
       {std::pair{"stop_reason", &message.stop_reason}, std::pair{"stop_sequence", &message.stop_sequence}}) {
    if (*value) {
      o.text(name, **value);
    } else {
      // An unset reason is written as null here, while serialize_message_delta leaves the member
      // out.
      o.key(name).append("null");
    }
  }
  serialize_usage(message.usage, o.key("usage"));
  o.close();
}

// With neither field set the result is {}. The stop reason is an enum here and goes through the
// name table, whereas a whole message carries it as text.
void serialize_message_delta(const MessageDelta& delta, std::string& out) {
  ObjectWriter o(out);
  if (delta.stop_reason) o.text("stop_reason", stop_reason_name(*delta.stop_reason));
  if (delta.stop_sequence) o.text("stop_sequence", *delta.stop_sequence);
  o.close();
}

// Unlike in a full message's usage, the input count is optional here and is left out when unset.
void serialize_delta_usage(const MessageDeltaUsage& usage, std::string& out) {
  ObjectWriter o(out);
  o.number("output_tokens", usage.output_tokens);
  o.optional_number("cache_creation_input_tokens", usage.cache_creation_input_tokens);
  o.optional_number("cache_read_input_tokens", usage.cache_read_input_tokens);
  o.optional_number("input_tokens", usage.input_tokens);
  if (usage.server_tool_use) serialize_server_tool_usage(*usage.server_tool_use, o.key("server_tool_use"));
  o.close();
}

void serialize_content_block_delta(const ContentBlockDelta& delta, std::string& out) {
  ObjectWriter o(out);
  std::visit(Overloaded{
                 [&](const TextDelta& d) {
                   o.text("type", "text_delta");
                   o.text("text", d.text);
                 },
                 [&](const InputJsonDelta& d) {
                   o.text("type", "input_json_delta");
                   // The fragment is quoted as a string because a piece of streamed JSON need not
                   // be valid by itself.
                   o.text("partial_json", d.partial_json);
                 },
                 [&](const CitationsDelta& d) {
                   o.text("type", "citations_delta");
                   o.json("citation", d.citation);
                 },
                 [&](const ThinkingDelta& d) {
                   o.text("type", "thinking_delta");
                   o.text("thinking", d.thinking);
                 },
                 [&](const SignatureDelta& d) {
                   o.text("type", "signature_delta");
                   o.text("signature", d.signature);
                 },
             },
             delta);
  o.close();
}

std::string_view stream_event_type(const AnthropicStreamEvent& event) noexcept {
  // Has to be in the order of the variant's alternatives, since index() picks the name. The
  // branches in serialize_stream_event fail to compile when one is missing, but a wrong order here
  // would go unnoticed by the compiler.
  static constexpr std::array<std::string_view, 7> kNames = {
      "ping",          "message_start",       "message_delta",      "message_stop",
      "content_block_start", "content_block_delta", "content_block_stop"};
  return kNames[event.index()];
}

// The type comes first and the visit adds what the event carries. Ping and message stop add
// nothing, so a ping is {"type":"ping"}.
void serialize_stream_event(const AnthropicStreamEvent& event, std::string& out) {
  ObjectWriter o(out);
  o.text("type", stream_event_type(event));
  std::visit(Overloaded{
                 [](const PingEvent&) {},
                 [&](const MessageStartEvent& e) { serialize_anthropic_message(e.message, o.key("message")); },
                 [&](const MessageDeltaEvent& e) {
                   // The delta and its usage are sibling members of the event, not nested in one
                   // another.
                   serialize_message_delta(e.delta, o.key("delta"));
                   serialize_delta_usage(e.usage, o.key("usage"));
                 },
                 [](const MessageStopEvent&) {},
                 [&](const ContentBlockStartEvent& e) {
                   serialize_content_block(e.content_block, o.key("content_block"));
                   o.number("index", e.index);
                 },
                 [&](const ContentBlockDeltaEvent& e) {
                   serialize_content_block_delta(e.delta, o.key("delta"));
                   o.number("index", e.index);
                 },
                 [&](const ContentBlockStopEvent& e) { o.number("index", e.index); },
             },
             event);
  o.close();
}

}  // namespace model_proxy

// ---- Codecs of the request's alternatives and tagged blocks ----------------------------------

namespace base::json {

namespace mp = model_proxy;

namespace {

// The error holds the given text alone, with no position from the reader.
Error message_error(std::string message) { return Error(std::move(message)); }

// The exact text of the object at the current position, or `not_object` when the value there is
// not an object (the value is still checked for being well-formed).
Result<std::string_view> object_text(Reader& r, std::string_view not_object) {
  // Looked at before skip_value moves past the value. Malformed input gives its own error first,
  // and the caller's message is used only for a well-formed value of another kind.
  const bool is_object = r.peek() == '{';
  auto raw = r.skip_value();
  if (!raw) return raw;
  if (!is_object) return std::unexpected(message_error(std::string(not_object)));
  return raw;
}

// The text of the "type" member of an object's text; empty when it is absent or not a string.
Result<std::optional<std::string>> type_member(std::string_view object) {
  // A second reader over the object's text, so the caller's reader stays where it is, just past
  // the object.
  Reader r(object);
  if (auto s = r.begin_object("an object"); !s) return std::unexpected(std::move(s.error()));
  std::optional<std::string> type;
  bool first = true;
  std::string_view key;
  std::string scratch;
  for (;;) {
    auto more = r.next_key(first, key, scratch);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    const bool is_type = key == "type";
    if (auto s = r.expect_colon(); !s) return std::unexpected(std::move(s.error()));
    // The last "type" decides when the key is repeated.
    if (is_type && r.peek() == '"') {
      std::string value;
      if (auto s = r.read_string(value); !s) return std::unexpected(std::move(s.error()));
      type = std::move(value);
    } else {
      // Forgets an earlier string: {"type":"text","type":5} ends up with no type at all.
      if (is_type) type.reset();
      auto skipped = r.skip_value();
      if (!skipped) return std::unexpected(std::move(skipped.error()));
    }
  }
  return type;
}

template <class T, class V>
Status read_kind(std::string_view object, V& out) {
  // Reads the object a second time, now with all of its fields, as the struct chosen by the type.
  // The result is assigned only on success, so a failed read leaves out as it was.
  auto record = read_record<T>(object);
  if (!record) return std::unexpected(std::move(record.error()));
  out = std::move(*record);
  return {};
}

Error untagged(std::string_view type_name) {
  return message_error(fmt::format("data did not match any variant of untagged enum {}", type_name));
}

}  // namespace

Status Codec<mp::MessageRole>::read(Reader& r, mp::MessageRole& out) {
  // Checked before anything is read, so a number or an object is reported as a wrong type and not
  // as an unknown role.
  if (r.peek() != '"') return std::unexpected(r.invalid_type("variant identifier"));
  std::string scratch;
  auto s = r.scan_string(scratch);
  if (!s) return std::unexpected(std::move(s.error()));
  // The match is exact, so "User" is refused.
  if (*s == "user") {
    out = mp::MessageRole::user;
  } else if (*s == "assistant") {
    out = mp::MessageRole::assistant;
  } else {
    return std::unexpected(
        r.error(fmt::format("unknown variant `{}`, expected `user` or `assistant`", *s)));
  }
  return {};
}

void Codec<mp::MessageRole>::write(mp::MessageRole v, std::string& out) {
  // Writes the same two names that read accepts, so a role survives being written and read again.
  write_string(mp::message_role_name(v), out);
}

Status Codec<mp::ImageSource>::read(Reader& r, mp::ImageSource& out) {
  mp::Tagged tagged;
  // The fields are first read without regard to the type, and the type then decides which one must
  // be there: "url" needs url and "base64" needs data.
  if (auto s = read_value(r, tagged); !s) return s;
  if (tagged.type == "url") {
    if (!tagged.url) return std::unexpected(message_error("missing 'url' field"));
    out.value = mp::ImageSourceUrl{std::move(*tagged.url)};
    return {};
  }
  if (tagged.type == "base64") {
    if (!tagged.data) return std::unexpected(message_error("missing 'data' field"));
    out.value = mp::ImageSourceBase64{std::move(*tagged.data)};
    return {};
  }
  return std::unexpected(message_error("unknown type: " + tagged.type));
}

// Works in three passes: the object's text is cut out, its "type" is found wherever it stands
// among the members, and the text is then read as the matching struct. The members may therefore
// come in any order.
Status Codec<mp::RequestContentBlock>::read(Reader& r, mp::RequestContentBlock& out) {
  auto object = object_text(r, "expected string or object");
  if (!object) return std::unexpected(std::move(object.error()));
  auto type = type_member(*object);
  if (!type) return std::unexpected(std::move(type.error()));
  // There are two layers to unwrap: the result was checked above, and this tests the optional
  // inside it, which is empty for an absent or non-string type.
  if (!*type) return std::unexpected(message_error("missing or invalid 'type' field"));
  const std::string& t = **type;
  auto& v = out.value;
  if (t == "text") return read_kind<mp::TextBlockParam>(*object, v);
  if (t == "image") return read_kind<mp::ImageBlockParam>(*object, v);
  // The assignment binds tighter than the comma, so this stores an empty block and returns
  // success. The object's other members are checked for being well-formed but not kept; the same
  // goes for the other kinds returned this way.
  if (t == "document") return v = mp::DocumentBlockParam{}, Status{};
  if (t == "search_result") return v = mp::SearchResultBlockParam{}, Status{};
  if (t == "thinking") return read_kind<mp::ThinkingBlockParam>(*object, v);
  if (t == "redacted_thinking") return read_kind<mp::RedactedThinkingBlockParam>(*object, v);
  if (t == "tool_use") return read_kind<mp::ToolUseBlockParam>(*object, v);
  if (t == "tool_result") return read_kind<mp::ToolResultBlockParam>(*object, v);
  if (t == "server_tool_use") return v = mp::ServerToolUseBlockParam{}, Status{};
  if (t == "web_search_tool_result") return v = mp::WebSearchToolResultBlockParam{}, Status{};
  if (t == "content") return v = mp::ContentBlockParam{}, Status{};
  return std::unexpected(message_error("unknown type: " + t));
}

// Accepts fewer kinds than a message does: a "tool_use" block, for example, is refused inside a
// tool result.
Status Codec<mp::ToolResultContentBlock>::read(Reader& r, mp::ToolResultContentBlock& out) {
  auto object = object_text(r, "expected object");
  if (!object) return std::unexpected(std::move(object.error()));
  auto type = type_member(*object);
  if (!type) return std::unexpected(std::move(type.error()));
  if (!*type) return std::unexpected(message_error("missing or invalid 'type' field"));
  const std::string& t = **type;
  auto& v = out.value;
  if (t == "text") return read_kind<mp::TextBlockParam>(*object, v);
  if (t == "image") return read_kind<mp::ImageBlockParam>(*object, v);
  if (t == "search_result") return v = mp::SearchResultBlockParam{}, Status{};
  if (t == "document") return v = mp::DocumentBlockParam{}, Status{};
  return std::unexpected(message_error("unknown content block type: " + t));
}

Status Codec<mp::ToolResultContent>::read(Reader& r, mp::ToolResultContent& out) {
  const auto c = r.peek();
  if (c == '[') {
    std::vector<mp::ToolResultContentBlock> blocks;
    // The element's own error is replaced by the general one, while a broken string below keeps
    // its error.
    if (!read_value(r, blocks)) return std::unexpected(untagged("ToolResultContent"));
    out.value = std::move(blocks);
    return {};
  }
  if (c == '"') {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    out.value = std::move(text);
    return {};
  }
  // Reached for null, numbers, booleans and objects.
  return std::unexpected(untagged("ToolResultContent"));
}

Status Codec<mp::MessageContentParam>::read(Reader& r, mp::MessageContentParam& out) {
  const auto c = r.peek();
  if (c == '"') {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    out.value = std::move(text);
    return {};
  }
  if (c == '[') {
    std::vector<mp::RequestContentBlock> blocks;
    // A block of unknown type, as in [{"type":"foo"}], is reported as matching no variant of
    // MessageContentParam; the inner "unknown type: foo" is dropped.
    if (!read_value(r, blocks)) return std::unexpected(untagged("MessageContentParam"));
    out.value = std::move(blocks);
    return {};
  }
  return std::unexpected(untagged("MessageContentParam"));
}

// Reads the array element by element and not through read_value, so the precise message survives:
// an image block gives "unexpected type in system param: image".
Status Codec<mp::SystemParam>::read(Reader& r, mp::SystemParam& out) {
  const auto c = r.peek();
  if (c == '"') {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    out.value = std::move(text);
    return {};
  }
  if (c != '[') return std::unexpected(message_error("expected string or array for SystemParam"));
  std::vector<mp::TextBlockParam> blocks;
  if (auto s = r.begin_array("a sequence"); !s) return s;
  bool first = true;
  for (;;) {
    auto more = r.next_element(first);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto object = object_text(r, "expected object in array");
    if (!object) return std::unexpected(std::move(object.error()));
    auto type = type_member(*object);
    if (!type) return std::unexpected(std::move(type.error()));
    if (!*type) return std::unexpected(message_error("missing or invalid 'type' field"));
    // Tested before the record is read, so a block of another kind is refused for its type and not
    // for a missing field.
    if (**type != "text") {
      return std::unexpected(message_error("unexpected type in system param: " + **type));
    }
    auto block = read_record<mp::TextBlockParam>(*object);
    if (!block) return std::unexpected(std::move(block.error()));
    blocks.push_back(std::move(*block));
  }
  r.end_array();
  // Set only after the whole array has been read, so an error midway leaves out unchanged. An
  // empty array is accepted and gives an empty list.
  out.value = std::move(blocks);
  return {};
}

// A single string is kept as a string and not turned into a list of one, so users of the value
// have to handle both forms.
Status Codec<mp::BetaParam>::read(Reader& r, mp::BetaParam& out) {
  const auto c = r.peek();
  if (c == '"') {
    std::string one;
    if (auto s = r.read_string(one); !s) return s;
    out.value = std::move(one);
    return {};
  }
  if (c == '[') {
    std::vector<std::string> many;
    if (!read_value(r, many)) return std::unexpected(untagged("BetaParam"));
    out.value = std::move(many);
    return {};
  }
  return std::unexpected(untagged("BetaParam"));
}

}  // namespace base::json
