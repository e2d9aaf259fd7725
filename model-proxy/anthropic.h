// The Anthropic Messages records of the model proxy: the request that Claude Code sends (read) and
// the whole replies and stream events that the proxy writes when it serves the agent from an
// OpenAI-compatible upstream.
//
// Requests are read from the generic JSON value of the body (nlohmann::json: members sorted by
// name, a repeated key held once with its last value), through the strict record reader of
// base/json_record.h: exact keys, unknown members skipped, null as absent for optional members,
// the first missing required member named. Read errors carry the reader's message without a
// position, since the value read is not the text the agent sent. Values with alternatives and
// the kind-tagged blocks report their own fixed texts.
//
// Replies and events are written directly and compactly, members in declared order; generic
// values inside them (a tool input) come out with their members sorted by name.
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

enum class MessageRole : std::uint8_t { user, assistant };
std::string_view message_role_name(MessageRole role) noexcept;

// ---- Request content blocks ------------------------------------------------------------------

struct TextBlockParam {
  std::string text;
  std::optional<nlohmann::json> cache_control;
};

// The intermediate form of an image source, as the JSON object holds it.
struct Tagged {
  std::string type;
  std::optional<std::string> url;
  std::optional<std::string> data;
};
struct ImageSourceUrl {
  std::string url;
};
struct ImageSourceBase64 {
  std::string data;  // the encoded image as sent, not decoded
};
struct ImageSource {
  std::variant<ImageSourceUrl, ImageSourceBase64> value;
};

struct ImageBlockParam {
  ImageSource source;
};

// Kinds that are recognised and keep nothing of their payload.
struct DocumentBlockParam {};
struct SearchResultBlockParam {};
struct ServerToolUseBlockParam {};
struct WebSearchToolResultBlockParam {};
struct ContentBlockParam {};

struct ThinkingBlockParam {
  std::string signature;
  std::string thinking;
};

struct RedactedThinkingBlockParam {
  std::string data;
};

struct ToolUseBlockParam {
  std::string id;
  nlohmann::json input;  // any value, null included
  std::string name;
  std::optional<nlohmann::json> cache_control;
};

// One element of a tool result's content list.
struct ToolResultContentBlock {
  std::variant<TextBlockParam, ImageBlockParam, SearchResultBlockParam, DocumentBlockParam> value;
};

// A tool result's content: a list of blocks, or a text.
struct ToolResultContent {
  std::variant<std::vector<ToolResultContentBlock>, std::string> value;
};

struct ToolResultBlockParam {
  std::string tool_use_id;
  std::optional<ToolResultContent> content;
  std::optional<bool> is_error;
  std::optional<nlohmann::json> cache_control;
};

// One element of a message's content list, chosen by its "type" member.
struct RequestContentBlock {
  std::variant<TextBlockParam, ImageBlockParam, DocumentBlockParam, SearchResultBlockParam,
               ThinkingBlockParam, RedactedThinkingBlockParam, ToolUseBlockParam,
               ToolResultBlockParam, ServerToolUseBlockParam, WebSearchToolResultBlockParam,
               ContentBlockParam>
      value;
};

// ---- Request records -------------------------------------------------------------------------

struct MessageContentParam {
  std::variant<std::string, std::vector<RequestContentBlock>> value;
};

struct MessageParam {
  MessageRole role = MessageRole::user;
  MessageContentParam content;
};

struct SystemParam {
  std::variant<std::string, std::vector<TextBlockParam>> value;
};

struct ToolParam {
  // Absent on tools that are not custom tools (the server tools); null is kept as null.
  nlohmann::json input_schema = nlohmann::json(nlohmann::json::value_t::discarded);
  std::string name;
  std::optional<nlohmann::json> cache_control;
  std::optional<std::string> description;
  std::optional<std::string> type;  // absent or "custom" on custom tools

  bool has_input_schema() const noexcept { return !input_schema.is_discarded(); }
};

struct ThinkingConfigParam {
  std::string type;
};

struct BetaParam {
  std::variant<std::string, std::vector<std::string>> value;
};

struct CreateMessageParams {
  std::string model;
  std::vector<MessageParam> messages;
  std::optional<nlohmann::json> metadata;
  std::optional<std::string> service_tier;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  std::optional<SystemParam> system;
  // Sampling values are kept as the agent wrote them (double precision).
  std::optional<double> temperature;
  std::optional<ThinkingConfigParam> thinking;
  std::optional<nlohmann::json> tool_choice;
  std::optional<std::vector<ToolParam>> tools;
  std::optional<std::uint32_t> top_k;
  std::optional<double> top_p;
  std::optional<std::uint32_t> max_tokens;
  std::optional<BetaParam> betas;
};

// Reads the parsed body of an Anthropic Messages request.
base::Result<CreateMessageParams> deserialize_create_message_params(const nlohmann::json& body);
// The same from the body's text: parsed first (nesting at most 127 levels, only whitespace after
// the value), then read as above. A parse failure keeps the parser's position.
base::Result<CreateMessageParams> deserialize_create_message_params_text(std::string_view body);

// ---- Reply and stream records (written) ------------------------------------------------------

struct CacheCreation {
  std::uint64_t ephemeral_1h_input_tokens = 0;
  std::uint64_t ephemeral_5m_input_tokens = 0;
};

struct ServerToolUsage {
  std::uint64_t web_search_requests = 0;
};

struct AnthropicUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::optional<CacheCreation> cache_creation;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<ServerToolUsage> server_tool_use;
  std::optional<std::string> service_tier;
};

struct ResponseTextBlock {
  std::string text;
};
struct ResponseThinkingBlock {
  std::string signature;
  std::string thinking;
};
struct ResponseRedactedThinkingBlock {
  std::string data;
};
struct ResponseToolUseBlock {
  std::string id;
  nlohmann::json input;
  std::string name;
};
struct ResponseServerToolUseBlock {
  std::string id;
  nlohmann::json input;
  std::string name;
};
struct ResponseWebSearchToolResultBlock {};

using ResponseContentBlock =
    std::variant<ResponseTextBlock, ResponseThinkingBlock, ResponseRedactedThinkingBlock,
                 ResponseToolUseBlock, ResponseServerToolUseBlock, ResponseWebSearchToolResultBlock>;

enum class AnthropicStopReason : std::uint8_t {
  end_turn,
  max_tokens,
  stop_sequence,
  tool_use,
  pause_turn,
  refusal
};
std::string_view stop_reason_name(AnthropicStopReason reason) noexcept;

// A whole reply. Written with "type":"message" after `id`, as the Messages API writes it.
struct AnthropicMessage {
  std::string id;
  std::vector<ResponseContentBlock> content;
  std::string model;
  MessageRole role = MessageRole::assistant;
  std::optional<std::string> stop_reason;    // null when empty
  std::optional<std::string> stop_sequence;  // null when empty
  AnthropicUsage usage;
};

struct MessageDelta {
  std::optional<AnthropicStopReason> stop_reason;
  std::optional<std::string> stop_sequence;
};

struct MessageDeltaUsage {
  std::uint64_t output_tokens = 0;
  std::optional<std::uint64_t> cache_creation_input_tokens;
  std::optional<std::uint64_t> cache_read_input_tokens;
  std::optional<std::uint64_t> input_tokens;
  std::optional<ServerToolUsage> server_tool_use;
};

struct TextDelta {
  std::string text;
};
struct InputJsonDelta {
  std::string partial_json;
};
struct CitationsDelta {
  nlohmann::json citation;
};
struct ThinkingDelta {
  std::string thinking;
};
struct SignatureDelta {
  std::string signature;
};
using ContentBlockDelta =
    std::variant<TextDelta, InputJsonDelta, CitationsDelta, ThinkingDelta, SignatureDelta>;

struct PingEvent {};
struct MessageStartEvent {
  AnthropicMessage message;
};
struct MessageDeltaEvent {
  MessageDelta delta;
  MessageDeltaUsage usage;
};
struct MessageStopEvent {};
struct ContentBlockStartEvent {
  ResponseContentBlock content_block;
  std::uint64_t index = 0;
};
struct ContentBlockDeltaEvent {
  ContentBlockDelta delta;
  std::uint64_t index = 0;
};
struct ContentBlockStopEvent {
  std::uint64_t index = 0;
};
using AnthropicStreamEvent =
    std::variant<PingEvent, MessageStartEvent, MessageDeltaEvent, MessageStopEvent,
                 ContentBlockStartEvent, ContentBlockDeltaEvent, ContentBlockStopEvent>;

// The `type` text of an event ("message_start", ...), also its event-stream event name.
std::string_view stream_event_type(const AnthropicStreamEvent& event) noexcept;

void serialize_content_block(const ResponseContentBlock& block, std::string& out);
void serialize_anthropic_message(const AnthropicMessage& message, std::string& out);
void serialize_message_delta(const MessageDelta& delta, std::string& out);
void serialize_delta_usage(const MessageDeltaUsage& usage, std::string& out);
void serialize_content_block_delta(const ContentBlockDelta& delta, std::string& out);
void serialize_stream_event(const AnthropicStreamEvent& event, std::string& out);

}  // namespace model_proxy

// ---- Field tables ----------------------------------------------------------------------------

namespace base::json {

template <>
struct Codec<model_proxy::MessageRole> {
  static Status read(Reader& r, model_proxy::MessageRole& out);
  static void write(model_proxy::MessageRole v, std::string& out);
};

#define QUARN_CODEC(Type)                                       \
  template <>                                                   \
  struct Codec<model_proxy::Type> {                             \
    static Status read(Reader& r, model_proxy::Type& out);      \
    static void write(const model_proxy::Type&, std::string&) {} \
  }

// Alternatives and kind-tagged values; read only.
QUARN_CODEC(ImageSource);
QUARN_CODEC(ToolResultContentBlock);
QUARN_CODEC(ToolResultContent);
QUARN_CODEC(RequestContentBlock);
QUARN_CODEC(MessageContentParam);
QUARN_CODEC(SystemParam);
QUARN_CODEC(BetaParam);
#undef QUARN_CODEC

#define QUARN_RECORD(Type, ...)                                  \
  template <>                                                    \
  struct RecordTable<model_proxy::Type> {                        \
    using R = model_proxy::Type;                                 \
    static constexpr std::string_view name = #Type;              \
    static constexpr auto fields = std::make_tuple(__VA_ARGS__); \
  }

QUARN_RECORD(TextBlockParam, field("text", &R::text), field("cache_control", &R::cache_control));
QUARN_RECORD(Tagged, field("type", &R::type), field("url", &R::url), field("data", &R::data));
QUARN_RECORD(ImageBlockParam, field("source", &R::source));
QUARN_RECORD(ThinkingBlockParam, field("signature", &R::signature),
             field("thinking", &R::thinking));
QUARN_RECORD(RedactedThinkingBlockParam, field("data", &R::data));
QUARN_RECORD(ToolUseBlockParam, field("id", &R::id), field("input", &R::input),
             field("name", &R::name), field("cache_control", &R::cache_control));
QUARN_RECORD(ToolResultBlockParam, field("tool_use_id", &R::tool_use_id),
             field("content", &R::content), field("is_error", &R::is_error),
             field("cache_control", &R::cache_control));
QUARN_RECORD(MessageParam, field("role", &R::role), field("content", &R::content));
QUARN_RECORD(ToolParam, defaulted("input_schema", &R::input_schema), field("name", &R::name),
             field("cache_control", &R::cache_control), field("description", &R::description),
             field("type", &R::type));
QUARN_RECORD(ThinkingConfigParam, field("type", &R::type));
QUARN_RECORD(CreateMessageParams, field("model", &R::model), field("messages", &R::messages),
             field("metadata", &R::metadata), field("service_tier", &R::service_tier),
             field("stop_sequences", &R::stop_sequences), field("stream", &R::stream),
             field("system", &R::system), field("temperature", &R::temperature),
             field("thinking", &R::thinking), field("tool_choice", &R::tool_choice),
             field("tools", &R::tools), field("top_k", &R::top_k), field("top_p", &R::top_p),
             field("max_tokens", &R::max_tokens), field("betas", &R::betas));
#undef QUARN_RECORD

}  // namespace base::json
