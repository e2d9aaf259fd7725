// The OpenAI chat-completions records of the model proxy: the reply and stream-chunk records it
// reads from an OpenAI-compatible upstream, and the request records it writes to one.
//
// Reading goes through the strict record reader of base/json_record.h straight from the text (one
// pass, no document tree): exact keys, unknown keys skipped at every level, a record key given
// twice rejected, the first missing required field named, null as absent for optional fields, the
// array form of each record (except ReasoningDetail, which keeps its unknown members), a nesting
// budget of 128 levels, and errors ending in " at line L column C".
//
// Writing the request goes through a generic JSON value (nlohmann::json), so every object of the
// body lists its members sorted by name; optional members that are empty are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_record.h"

namespace model_proxy {

// ---- Shared by requests and replies ----------------------------------------------------------

enum class Role : std::uint8_t { system, user, assistant, tool, developer };
std::string_view role_name(Role role) noexcept;

enum class FinishReason : std::uint8_t {
  stop,
  length,
  tool_calls,
  content_filter,
  function_call,
  error
};
std::string_view finish_reason_name(FinishReason reason) noexcept;

// A message's content: a text, or a list of content parts kept as generic values (neither checked
// nor changed). Written without a tag; read by trying the text, then the list.
struct ChatCompletionMessageContent {
  std::variant<std::string, std::vector<nlohmann::json>> value;
  friend bool operator==(const ChatCompletionMessageContent&,
                         const ChatCompletionMessageContent&) = default;
};

struct ChatCompletionToolCallFunction {
  std::string arguments;  // the call's arguments as JSON text, kept exactly as received
  std::string name;
  friend bool operator==(const ChatCompletionToolCallFunction&,
                         const ChatCompletionToolCallFunction&) = default;
};

struct ChatCompletionToolCall {
  std::string id;
  ChatCompletionToolCallFunction function;
  std::string type;  // "function" in every request we write; any text when read
  friend bool operator==(const ChatCompletionToolCall&, const ChatCompletionToolCall&) = default;
};

// ---- Reply records (read) --------------------------------------------------------------------

struct CompletionTokensDetails {
  std::optional<std::uint64_t> accepted_prediction_tokens;
  std::optional<std::uint64_t> audio_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  std::optional<std::uint64_t> rejected_prediction_tokens;
};

struct PromptTokensDetails {
  std::optional<std::uint64_t> audio_tokens;
  std::optional<std::uint64_t> cached_tokens;
};

struct CompletionUsage {
  std::uint64_t completion_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<CompletionTokensDetails> completion_tokens_details;
  std::optional<PromptTokensDetails> prompt_tokens_details;
};

struct TopLogprob {
  std::string token;
  double logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct ChatCompletionTokenLogprob {
  std::string token;
  double logprob = 0;
  std::optional<std::vector<std::uint8_t>> bytes;
  std::vector<TopLogprob> top_logprobs;
};

struct ChoiceLogprobs {
  std::optional<std::vector<ChatCompletionTokenLogprob>> content;
  std::optional<std::vector<ChatCompletionTokenLogprob>> refusal;
};

struct ChatCompletionResponseMessage {
  Role role = Role::assistant;
  std::optional<ChatCompletionMessageContent> content;
  std::optional<std::string> refusal;
  std::optional<std::vector<ChatCompletionToolCall>> tool_calls;
};

struct ChatCompletionChoice {
  std::uint64_t index = 0;
  ChatCompletionResponseMessage message;
  std::optional<FinishReason> finish_reason;
  std::optional<ChoiceLogprobs> logprobs;
};

// A complete (non-streamed) reply.
struct ChatCompletion {
  std::string id;
  std::vector<ChatCompletionChoice> choices;
  std::int64_t created = 0;
  std::string model;
  std::string object;
  std::optional<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<CompletionUsage> usage;
};

// The function piece of a streamed tool call and the delta's single function call.
struct ChoiceDeltaToolCallFunction {
  std::optional<std::string> arguments;  // a piece of the arguments text, never parsed
  std::optional<std::string> name;
};
struct ChoiceDeltaFunctionCall {
  std::optional<std::string> arguments;
  std::optional<std::string> name;
};

struct ChoiceDeltaToolCall {
  std::uint64_t index = 0;  // ties the pieces of one call together
  std::optional<std::string> id;
  std::optional<ChoiceDeltaToolCallFunction> function;
  std::optional<std::string> type;
};

// One structured piece of reasoning; the members outside its four keys are kept in `extra`.
struct ReasoningDetail {
  std::string type;
  std::optional<std::string> summary;
  std::optional<std::string> format;
  std::optional<std::uint64_t> index;
  nlohmann::json extra;  // an object
};

struct ChoiceDelta {
  std::optional<std::string> content;
  std::optional<ChoiceDeltaFunctionCall> function_call;
  std::optional<std::string> refusal;
  std::optional<Role> role;
  std::optional<std::vector<ChoiceDeltaToolCall>> tool_calls;
  std::optional<std::string> reasoning;
  std::optional<std::vector<ReasoningDetail>> reasoning_details;
};

// A stream choice; its field order differs from ChatCompletionChoice's (it matters for the array
// form).
struct Choice {
  ChoiceDelta delta;
  std::optional<FinishReason> finish_reason;
  std::uint64_t index = 0;
  std::optional<ChoiceLogprobs> logprobs;
};

// One chunk of a streamed reply.
struct ChatCompletionChunk {
  std::string id;
  std::vector<Choice> choices;  // empty in a usage-only chunk
  std::int64_t created = 0;
  std::string model;
  std::string object;
  std::optional<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<CompletionUsage> usage;
};

// A complete reply body (bytes; exactly one JSON value, whitespace around it allowed).
base::Result<ChatCompletion> deserialize_chat_completion(std::string_view body);
// The joined data text of one event of an upstream stream.
base::Result<ChatCompletionChunk> deserialize_chat_completion_chunk(std::string_view data);

// ---- Request records (written) ---------------------------------------------------------------

struct ChatCompletionMessage {
  Role role = Role::user;
  std::optional<ChatCompletionMessageContent> content;  // absent: no `content` member at all
  std::optional<std::vector<ChatCompletionToolCall>> tool_calls;
  std::optional<std::string> tool_call_id;
};

struct ChatCompletionToolFunction {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json parameters;  // the input's JSON schema, written as held (null included)
};

struct ChatCompletionTool {
  std::string type = "function";
  ChatCompletionToolFunction function;
};

struct ChatCompletionStreamOptions {
  bool include_usage = false;
};

struct CreateChatCompletionParams {
  std::string model;
  std::vector<ChatCompletionMessage> messages;
  std::optional<std::uint32_t> max_tokens;
  std::optional<std::uint32_t> max_completion_tokens;
  // Sampling values go out as the agent wrote them (the shortest text of the double read).
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::vector<std::string>> stop;
  std::optional<bool> stream;
  std::optional<ChatCompletionStreamOptions> stream_options;
  std::optional<std::vector<ChatCompletionTool>> tools;
  std::optional<nlohmann::json> tool_choice;  // written exactly as held
  std::optional<bool> parallel_tool_calls;
};

nlohmann::json serialize_chat_completion_tool_call_function(const ChatCompletionToolCallFunction& f);
nlohmann::json serialize_chat_completion_tool_call(const ChatCompletionToolCall& call);
nlohmann::json serialize_chat_completion_message(const ChatCompletionMessage& message);
nlohmann::json serialize_chat_completion_tool_function(const ChatCompletionToolFunction& f);
nlohmann::json serialize_chat_completion_tool(const ChatCompletionTool& tool);
nlohmann::json serialize_create_chat_completion_params(const CreateChatCompletionParams& params);

}  // namespace model_proxy

// ---- Field tables ----------------------------------------------------------------------------

namespace base::json {

// Role and FinishReason: a JSON string naming the value, or an object whose only member is named
// after the value and holds null.
template <>
struct Codec<model_proxy::Role> {
  static Status read(Reader& r, model_proxy::Role& out);
  static void write(model_proxy::Role v, std::string& out);
};
template <>
struct Codec<model_proxy::FinishReason> {
  static Status read(Reader& r, model_proxy::FinishReason& out);
  static void write(model_proxy::FinishReason v, std::string& out);
};
template <>
struct Codec<model_proxy::ChatCompletionMessageContent> {
  static Status read(Reader& r, model_proxy::ChatCompletionMessageContent& out);
  static void write(const model_proxy::ChatCompletionMessageContent& v, std::string& out);
};

#define QUARN_RECORD(Type, ...)                                             \
  template <>                                                               \
  struct RecordTable<model_proxy::Type> {                                   \
    using R = model_proxy::Type;                                            \
    static constexpr std::string_view name = #Type;                         \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__);            \
  }

QUARN_RECORD(ChatCompletionToolCallFunction, field("arguments", &R::arguments),
             field("name", &R::name));
QUARN_RECORD(ChatCompletionToolCall, field("id", &R::id), field("function", &R::function),
             field("type", &R::type));
QUARN_RECORD(CompletionTokensDetails,
             field("accepted_prediction_tokens", &R::accepted_prediction_tokens),
             field("audio_tokens", &R::audio_tokens),
             field("reasoning_tokens", &R::reasoning_tokens),
             field("rejected_prediction_tokens", &R::rejected_prediction_tokens));
QUARN_RECORD(PromptTokensDetails, field("audio_tokens", &R::audio_tokens),
             field("cached_tokens", &R::cached_tokens));
QUARN_RECORD(CompletionUsage, field("completion_tokens", &R::completion_tokens),
             field("prompt_tokens", &R::prompt_tokens), field("total_tokens", &R::total_tokens),
             field("completion_tokens_details", &R::completion_tokens_details),
             field("prompt_tokens_details", &R::prompt_tokens_details));
QUARN_RECORD(TopLogprob, field("token", &R::token), field("logprob", &R::logprob),
             field("bytes", &R::bytes));
QUARN_RECORD(ChatCompletionTokenLogprob, field("token", &R::token), field("logprob", &R::logprob),
             field("bytes", &R::bytes), field("top_logprobs", &R::top_logprobs));
QUARN_RECORD(ChoiceLogprobs, field("content", &R::content), field("refusal", &R::refusal));
QUARN_RECORD(ChatCompletionResponseMessage, field("role", &R::role),
             field("content", &R::content), field("refusal", &R::refusal),
             field("tool_calls", &R::tool_calls));
QUARN_RECORD(ChatCompletionChoice, field("index", &R::index), field("message", &R::message),
             field("finish_reason", &R::finish_reason), field("logprobs", &R::logprobs));
QUARN_RECORD(ChatCompletion, field("id", &R::id), field("choices", &R::choices),
             field("created", &R::created), field("model", &R::model),
             field("object", &R::object), field("service_tier", &R::service_tier),
             field("system_fingerprint", &R::system_fingerprint), field("usage", &R::usage));
QUARN_RECORD(ChoiceDeltaToolCallFunction, field("arguments", &R::arguments),
             field("name", &R::name));
QUARN_RECORD(ChoiceDeltaFunctionCall, field("arguments", &R::arguments), field("name", &R::name));
QUARN_RECORD(ChoiceDeltaToolCall, field("index", &R::index), field("id", &R::id),
             field("function", &R::function), field("type", &R::type));
QUARN_RECORD(ReasoningDetail, field("type", &R::type), field("summary", &R::summary),
             field("format", &R::format), field("index", &R::index), rest(&R::extra));
QUARN_RECORD(ChoiceDelta, field("content", &R::content), field("function_call", &R::function_call),
             field("refusal", &R::refusal), field("role", &R::role),
             field("tool_calls", &R::tool_calls), field("reasoning", &R::reasoning),
             field("reasoning_details", &R::reasoning_details));
QUARN_RECORD(Choice, field("delta", &R::delta), field("finish_reason", &R::finish_reason),
             field("index", &R::index), field("logprobs", &R::logprobs));
QUARN_RECORD(ChatCompletionChunk, field("id", &R::id), field("choices", &R::choices),
             field("created", &R::created), field("model", &R::model),
             field("object", &R::object), field("service_tier", &R::service_tier),
             field("system_fingerprint", &R::system_fingerprint), field("usage", &R::usage));

#undef QUARN_RECORD

}  // namespace base::json
