/*
 * Builds the JSON of a chat-completion request and reads replies and stream chunks back from JSON
 * text. Writing a request goes through the serialize functions, where the outer ones call the
 * inner ones and assemble an nlohmann::json tree, leaving out optional fields that are not set.
 * Reading goes through base::json::read_record, and the codecs at the end handle the values that
 * are not plain records: roles, finish reasons and message content. Both directions share the two
 * name tables, so a name is spelled the same when read and when written.
 */
#include "model-proxy/openai.h"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace model_proxy {

namespace {

// The position of a name is the numeric value of its Role: role_name indexes with it and the codec
// casts a found index back. Adding or reordering a role means changing the enum and this table
// together, or names silently shift.
constexpr std::array<std::string_view, 5> kRoleNames = {"system", "user", "assistant", "tool",
                                                        "developer"};
// Tied to the values of FinishReason in the same way. The order also shows in error messages,
// since unknown_variant lists the names from first to last.
constexpr std::array<std::string_view, 6> kFinishNames = {
    "stop", "length", "tool_calls", "content_filter", "function_call", "error"};

}  // namespace

std::string_view role_name(Role role) noexcept { return kRoleNames[static_cast<std::size_t>(role)]; }

std::string_view finish_reason_name(FinishReason reason) noexcept {
  // There is no bounds check, so `reason` has to be one of the declared enumerators.
  return kFinishNames[static_cast<std::size_t>(reason)];
}

base::Result<ChatCompletion> deserialize_chat_completion(std::string_view body) {
  // A body comes as bytes: the reader checks every string it meets, skipped ones included, for
  // UTF-8, and a byte outside a string is a syntax error, so the first fault of the text is the
  // one reported.
  return base::json::read_record<ChatCompletion>(body);
}

base::Result<ChatCompletionChunk> deserialize_chat_completion_chunk(std::string_view data) {
  // `data` has to be one complete JSON record. A stream's closing "[DONE]" is not one and fails
  // here, so the caller must deal with it first.
  return base::json::read_record<ChatCompletionChunk>(data);
}

// ---- Writing the request ---------------------------------------------------------------------

namespace {

nlohmann::json content_json(const ChatCompletionMessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  // Starts as an explicit array because a default nlohmann::json is null; an empty part list is
  // thus written as [] and not as null.
  nlohmann::json parts = nlohmann::json::array();
  for (const auto& part : std::get<std::vector<nlohmann::json>>(content.value)) {
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

nlohmann::json serialize_chat_completion_tool_call_function(const ChatCompletionToolCallFunction& f) {
  // nlohmann::json turns a brace list into an object when each element is a pair that starts with
  // a string; otherwise it would become an array.
  return nlohmann::json{{"arguments", f.arguments}, {"name", f.name}};
}

nlohmann::json serialize_chat_completion_tool_call(const ChatCompletionToolCall& call) {
  return nlohmann::json{{"id", call.id},
                        {"function", serialize_chat_completion_tool_call_function(call.function)},
                        {"type", call.type}};
}

nlohmann::json serialize_chat_completion_message(const ChatCompletionMessage& message) {
  nlohmann::json out = nlohmann::json::object();
  out["role"] = role_name(message.role);
  // Missing content leaves the key out, while an empty string is still written as "". An assistant
  // message that holds just tool calls can therefore go without the key.
  if (message.content) out["content"] = content_json(*message.content);
  // The test is for presence, not for size: a list that is set but empty is written as [].
  if (message.tool_calls) {
    nlohmann::json calls = nlohmann::json::array();
    for (const auto& call : *message.tool_calls) calls.push_back(serialize_chat_completion_tool_call(call));
    out["tool_calls"] = std::move(calls);
  }
  if (message.tool_call_id) out["tool_call_id"] = *message.tool_call_id;
  return out;
}

nlohmann::json serialize_chat_completion_tool_function(const ChatCompletionToolFunction& f) {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = f.name;
  if (f.description) out["description"] = *f.description;
  // Written in every case, unlike the description, so the caller has to supply a value that suits
  // a tool without parameters.
  out["parameters"] = f.parameters;
  return out;
}

nlohmann::json serialize_chat_completion_tool(const ChatCompletionTool& tool) {
  return nlohmann::json{{"type", tool.type},
                        {"function", serialize_chat_completion_tool_function(tool.function)}};
}

nlohmann::json serialize_create_chat_completion_params(const CreateChatCompletionParams& params) {
  // The default nlohmann::json object sorts its keys, so the order of the assignments below does
  // not decide the order in the text.
  nlohmann::json out = nlohmann::json::object();
  out["model"] = params.model;
  nlohmann::json messages = nlohmann::json::array();
  for (const auto& m : params.messages) messages.push_back(serialize_chat_completion_message(m));
  out["messages"] = std::move(messages);
  // The two token limits are independent: if both are set, both are sent. Choosing the one an
  // upstream accepts is up to whoever fills the params.
  if (params.max_tokens) out["max_tokens"] = *params.max_tokens;
  if (params.max_completion_tokens) out["max_completion_tokens"] = *params.max_completion_tokens;
  // These checks ask whether a value is set, not whether it is nonzero, so a temperature of 0 or a
  // stream of false is still sent.
  if (params.temperature) out["temperature"] = *params.temperature;
  if (params.top_p) out["top_p"] = *params.top_p;
  if (params.stop) out["stop"] = *params.stop;
  if (params.stream) out["stream"] = *params.stream;
  if (params.stream_options) {
    out["stream_options"] = nlohmann::json{{"include_usage", params.stream_options->include_usage}};
  }
  if (params.tools) {
    nlohmann::json tools = nlohmann::json::array();
    for (const auto& t : *params.tools) tools.push_back(serialize_chat_completion_tool(t));
    out["tools"] = std::move(tools);
  }
  if (params.tool_choice) out["tool_choice"] = *params.tool_choice;
  if (params.parallel_tool_calls) out["parallel_tool_calls"] = *params.parallel_tool_calls;
  return out;
}

}  // namespace model_proxy

// ---- Codecs ------------------------------------------------------------------------------------

namespace base::json {

namespace {

// For the role "bot" the text is: unknown variant `bot`, expected one of `system`, `user`,
// `assistant`, `tool`, `developer`.
template <std::size_t N>
std::string unknown_variant(std::string_view value, const std::array<std::string_view, N>& names) {
  std::string expected;
  for (std::size_t i = 0; i < N; ++i) {
    if (i != 0) expected.append(", ");
    fmt::format_to(std::back_inserter(expected), "`{}`", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected one of {}", value, expected);
}

template <std::size_t N>
Result<std::size_t> match_name(const Reader& r, std::string_view value,
                               const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i) {
    // The match is exact and case-sensitive, so "User" is an unknown variant. The index returned
    // is what the codecs cast to the enum.
    if (names[i] == value) return i;
  }
  return std::unexpected(r.error(unknown_variant(value, names)));
}

// A unit variant: "name", or {"name": null}.
template <std::size_t N>
Result<std::size_t> read_unit_variant(Reader& r, const std::array<std::string_view, N>& names) {
  const auto c = r.peek();
  std::string scratch;
  if (c == '"') {
    auto s = r.scan_string(scratch);
    if (!s) return std::unexpected(std::move(s.error()));
    return match_name(r, *s, names);
  }
  if (c != '{') {
    // Input that has ended gets its own message, which tells a truncated body from a value of the
    // wrong kind.
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    return std::unexpected(r.peek_error("expected value"));
  }
  if (auto s = r.enter(); !s) return std::unexpected(std::move(s.error()));
  r.bump();
  bool first = true;
  std::string_view key;
  auto more = r.next_key(first, key, scratch);
  if (!more) return std::unexpected(std::move(more.error()));
  // An empty object names no variant and is refused.
  if (!*more) return std::unexpected(r.peek_error("expected value"));
  // The name is checked before its value is read, so {"bot": 1} is reported as an unknown variant
  // and {"user": 1} as a wrong type.
  auto index = match_name(r, key, names);
  if (!index) return index;
  if (auto s = r.expect_colon(); !s) return std::unexpected(std::move(s.error()));
  auto null = r.take_null();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(r.invalid_type("unit"));
  // Asks for a second key to make sure there is none: {"stop": null, "length": null} is refused
  // although each name is known.
  more = r.next_key(first, key, scratch);
  if (!more) return std::unexpected(std::move(more.error()));
  if (*more) return std::unexpected(r.error("expected value"));
  r.end_object();
  return index;
}

}  // namespace

Status Codec<model_proxy::Role>::read(Reader& r, model_proxy::Role& out) {
  auto i = read_unit_variant(r, model_proxy::kRoleNames);
  if (!i) return std::unexpected(std::move(i.error()));
  // Reached just after a full match, so a failed read leaves `out` as it was.
  out = static_cast<model_proxy::Role>(*i);
  return {};
}

void Codec<model_proxy::Role>::write(model_proxy::Role v, std::string& out) {
  write_string(model_proxy::role_name(v), out);
}

Status Codec<model_proxy::FinishReason>::read(Reader& r, model_proxy::FinishReason& out) {
  // A JSON null matches neither accepted form and fails with "expected value", so a field that may
  // be null has to be tested for it before this codec runs.
  auto i = read_unit_variant(r, model_proxy::kFinishNames);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<model_proxy::FinishReason>(*i);
  return {};
}

void Codec<model_proxy::FinishReason>::write(model_proxy::FinishReason v, std::string& out) {
  write_string(model_proxy::finish_reason_name(v), out);
}

Status Codec<model_proxy::ChatCompletionMessageContent>::read(
    Reader& r, model_proxy::ChatCompletionMessageContent& out) {
  // The first character alone picks the alternative, so a fault inside a string or an array is
  // reported as itself and not as a failed match of both.
  const auto c = r.peek();
  if (c == '"') {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    // Assigned after the whole string has been read, so a failure midway does not disturb `out`;
    // the array branch does the same.
    out.value = std::move(text);
    return {};
  }
  if (c == '[') {
    std::vector<nlohmann::json> parts;
    if (auto s = read_value(r, parts); !s) return s;
    out.value = std::move(parts);
    return {};
  }
  if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
  // The value still has to be well-formed JSON; past that, only the alternatives' text is given.
  auto skipped = r.skip_value();
  if (!skipped) return std::unexpected(std::move(skipped.error()));
  return std::unexpected(
      r.error("data did not match any variant of untagged enum ChatCompletionMessageContent"));
}

void Codec<model_proxy::ChatCompletionMessageContent>::write(
    const model_proxy::ChatCompletionMessageContent& v, std::string& out) {
  // The same choice as in content_json, but appended straight to the output text without building
  // a JSON tree for the whole content.
  if (const auto* text = std::get_if<std::string>(&v.value)) {
    write_string(*text, out);
    return;
  }
  write_value(std::get<std::vector<nlohmann::json>>(v.value), out);
}

}  // namespace base::json
