/*
 * Turns a parsed Anthropic Messages request into an OpenAI chat-completions request, and wraps
 * that in a text-to-text entry point. The system prompt becomes the first message, then the
 * conversation is walked in order: a plain-text message maps to one message, while a block list
 * goes through add_blocks, which may append several messages or none. Sampling values, stop
 * sequences, streaming, tools and the tool choice follow. The request is taken by value and
 * consumed, its strings moved into the result. No state is kept between calls.
 */
#include "model-proxy/anthropic_to_openai.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace model_proxy {

namespace {

// Merges several lambdas into one visitor for std::visit. A lambda naming an exact block type wins
// over a generic auto& one, so the generic one catches just the kinds not listed.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr std::uint32_t kMinCompletionTokens = 16;
constexpr std::string_view kToolResultPlaceholder = "[Tool result content]";
constexpr std::string_view kToolErrorMark = "[Error] ";

// Newlines go between parts, not after the last: "a", "", "b" gives "a\n\nb", and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out.push_back('\n');
    out.append(parts[i]);
  }
  return out;
}

// Flattens a tool result to one string. Absent content, or a list without text blocks, yields the
// placeholder, but a string is kept even when empty. Images and other non-text items in a list are
// dropped. For example, text blocks "a" and "b" with is_error set give "[Error] a\nb".
std::string tool_result_text(const ToolResultBlockParam& result) {
  std::string text;
  if (!result.content) {
    text = kToolResultPlaceholder;
  } else if (const auto* s = std::get_if<std::string>(&result.content->value)) {
    text = *s;
  } else {
    std::vector<std::string> texts;
    for (const auto& item : std::get<std::vector<ToolResultContentBlock>>(result.content->value)) {
      if (const auto* t = std::get_if<TextBlockParam>(&item.value)) texts.push_back(t->text);
    }
    text = texts.empty() ? std::string(kToolResultPlaceholder) : join(texts);
  }
  if (result.is_error.value_or(false)) text.insert(0, kToolErrorMark);
  return text;
}

// OpenAI carries tool arguments as a string holding JSON text, not as a nested value, so the input
// is serialized here.
std::string arguments_text(const nlohmann::json& input) {
  std::string out;
  base::json::write_json(input, out);
  return out.empty() ? std::string("{}") : out;
}

// Sorts the blocks into texts, tool calls and tool results, then emits the results first and at
// most one further message with the joined texts and all calls. The relative order of texts and
// calls is therefore not kept. Strings are moved out of the blocks, so the caller must not read
// them afterwards.
void add_blocks(MessageRole role, std::vector<RequestContentBlock>& blocks,
                std::vector<ChatCompletionMessage>& out) {
  std::vector<std::string> texts;
  std::vector<ChatCompletionToolCall> calls;
  std::vector<ChatCompletionMessage> results;
  for (auto& block : blocks) {
    std::visit(Overloaded{
                   [&](TextBlockParam& b) { texts.push_back(std::move(b.text)); },
                   [&](ImageBlockParam&) { texts.emplace_back("[Image content not supported]"); },
                   [&](DocumentBlockParam&) {
                     texts.emplace_back("[Document content not supported]");
                   },
                   [&](ThinkingBlockParam& b) { texts.push_back("[Thinking: " + b.thinking + "]"); },
                   [&](ToolUseBlockParam& b) {
                     calls.push_back(ChatCompletionToolCall{
                         std::move(b.id),
                         ChatCompletionToolCallFunction{arguments_text(b.input), std::move(b.name)},
                         "function"});
                   },
                   [&](ToolResultBlockParam& b) {
                     ChatCompletionMessage m;
                     m.role = Role::tool;
                     m.content = ChatCompletionMessageContent{tool_result_text(b)};
                     m.tool_call_id = std::move(b.tool_use_id);
                     results.push_back(std::move(m));
                   },
                   [](auto&) {},
               },
               block.value);
  }
  for (auto& m : results) out.push_back(std::move(m));
  // A message holding only tool results, or only dropped kinds, adds no message of its own role.
  if (texts.empty() && calls.empty()) return;
  ChatCompletionMessage m;
  m.role = role == MessageRole::user ? Role::user : Role::assistant;
  // Content stays unset when there are only tool calls, rather than becoming an empty string.
  if (!texts.empty()) m.content = ChatCompletionMessageContent{join(texts)};
  if (!calls.empty()) m.tool_calls = std::move(calls);
  out.push_back(std::move(m));
}

// Anthropic's tool_choice object in OpenAI's form; nullopt for a form OpenAI has no word for.
std::optional<nlohmann::json> tool_choice(const nlohmann::json& choice,
                                          std::optional<bool>& parallel_tool_calls) {
  if (!choice.is_object()) return std::nullopt;
  // Read before the type, so the flag takes effect even when the choice itself has no OpenAI form.
  // Only an explicit true sets parallel_tool_calls; otherwise it stays as it was.
  const auto disable = choice.find("disable_parallel_tool_use");
  if (disable != choice.end() && disable->is_boolean() && disable->get<bool>()) {
    parallel_tool_calls = false;
  }
  const auto type = choice.find("type");
  if (type == choice.end() || !type->is_string()) return std::nullopt;
  const auto& t = type->get_ref<const std::string&>();
  if (t == "auto") return nlohmann::json("auto");
  if (t == "any") return nlohmann::json("required");
  if (t == "none") return nlohmann::json("none");
  if (t == "tool") {
    const auto name = choice.find("name");
    if (name == choice.end() || !name->is_string()) return std::nullopt;
    // A choice of type "tool" named "grep" becomes {"type":"function","function":{"name":"grep"}}.
    return nlohmann::json{{"type", "function"}, {"function", {{"name", *name}}}};
  }
  return std::nullopt;
}

// A null schema still counts as present, since only the discarded marker means absent.
bool is_custom_tool(const ToolParam& tool) {
  return tool.has_input_schema() && (!tool.type || *tool.type == "custom");
}

}  // namespace

CreateChatCompletionParams anthropic_to_openai_request(CreateMessageParams request) {
  CreateChatCompletionParams out;
  out.model = std::move(request.model);
  if (request.system) {
    ChatCompletionMessage m;
    m.role = Role::system;
    if (auto* text = std::get_if<std::string>(&request.system->value)) {
      m.content = ChatCompletionMessageContent{std::move(*text)};
    } else {
      std::vector<std::string> texts;
      for (auto& b : std::get<std::vector<TextBlockParam>>(request.system->value)) {
        texts.push_back(std::move(b.text));
      }
      m.content = ChatCompletionMessageContent{join(texts)};
    }
    out.messages.push_back(std::move(m));
  }
  for (auto& message : request.messages) {
    if (auto* text = std::get_if<std::string>(&message.content.value)) {
      ChatCompletionMessage m;
      m.role = message.role == MessageRole::user ? Role::user : Role::assistant;
      m.content = ChatCompletionMessageContent{std::move(*text)};
      out.messages.push_back(std::move(m));
    } else {
      add_blocks(message.role, std::get<std::vector<RequestContentBlock>>(message.content.value),
                 out.messages);
    }
  }
  if (request.max_tokens) {
    // Raises small limits to the floor: 1 becomes 16, while 4096 passes unchanged. Without
    // max_tokens no limit is set.
    out.max_completion_tokens = std::max(*request.max_tokens, kMinCompletionTokens);
  }
  out.temperature = request.temperature;
  out.top_p = request.top_p;
  out.stop = std::move(request.stop_sequences);
  out.stream = request.stream;
  // OpenAI accepts stream_options only on streaming requests, so it is left unset otherwise.
  if (request.stream.value_or(false)) out.stream_options = ChatCompletionStreamOptions{true};
  if (request.tools) {
    std::vector<ChatCompletionTool> tools;
    for (auto& tool : *request.tools) {
      if (!is_custom_tool(tool)) continue;
      ChatCompletionTool t;
      t.function.name = std::move(tool.name);
      t.function.description = std::move(tool.description);
      t.function.parameters = std::move(tool.input_schema);
      tools.push_back(std::move(t));
    }
    out.tools = std::move(tools);
  }
  if (request.tool_choice) out.tool_choice = tool_choice(*request.tool_choice, out.parallel_tool_calls);
  return out;
}

// Only reading the body can fail here; that error is passed on unchanged.
base::Result<std::string> translate_request_body(std::string_view anthropic_body) {
  auto request = deserialize_create_message_params_text(anthropic_body);
  if (!request) return std::unexpected(std::move(request.error()));
  const auto params = anthropic_to_openai_request(std::move(*request));
  std::string out;
  base::json::write_json(serialize_create_chat_completion_params(params), out);
  return out;
}

}  // namespace model_proxy
