// OpenAI chat-completions replies -> Anthropic Messages replies, for an OpenAI-compatible
// upstream: the translation of one complete reply, and the conversion of a streamed reply's
// chunks into the events of an Anthropic stream.
//
// The converted stream is one that Anthropic's client libraries accept: message_start first;
// block indexes 0, 1, 2, ... given as blocks start; one block open at a time (the previous one
// stopped before the next starts, so stops come in index order); tool-use blocks after the text
// and thinking, each started once its id and name are known, with every argument fragment (also
// those that came before the id or the name) after its start, or the one fragment "{}" in place
// of fragments that together are not one JSON value; message_delta with the stop reason of the
// first finish reason (tool calls or not) and the usage of the last chunk that carried usage (the
// usage-only chunk at the end, when the upstream sends one); then message_stop. A stream without a finish reason is cut short: it fails instead of reading
// as a complete message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "model-proxy/anthropic.h"
#include "model-proxy/openai.h"

namespace model_proxy {

// Fails only with "chat completion contained no choices", "only assistant chat completion choices
// are supported" or "assistant message parts are not supported". A tool call whose arguments are
// empty or not one JSON value (trailing text included) gets the empty object as input. The stop
// reason follows the finish reason alone.
base::Result<AnthropicMessage> openai_to_anthropic_response(ChatCompletion completion);

// Bytes in, bytes out: an upstream's complete reply body to the JSON text of the Anthropic message.
base::Result<std::string> translate_reply_body(std::string_view openai_body);

// The conversion one chunk at a time: each call appends the events it makes to `out`.
class ChunkConverter {
 public:
  void convert(const ChatCompletionChunk& chunk, std::deque<AnthropicStreamEvent>& out);
  // After the last chunk: the closing events, or a failure when the stream cannot end as a
  // complete message (no finish reason; a tool call without an id or a name).
  base::Status finish(std::deque<AnthropicStreamEvent>& out);

 private:
  enum class Kind : std::uint8_t { text, thinking };
  struct OpenBlock {
    Kind kind;
    std::uint64_t choice;
    std::uint64_t index;
  };
  struct ToolCall {
    std::uint64_t tool_index = 0;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::vector<std::string> fragments;
  };

  void start_message(std::deque<AnthropicStreamEvent>& out);
  void close_open(std::deque<AnthropicStreamEvent>& out);
  std::uint64_t open_block(Kind kind, std::uint64_t choice, const ChoiceDelta& delta,
                           std::deque<AnthropicStreamEvent>& out);

  std::optional<std::string> message_id_;
  std::optional<std::string> model_;
  bool message_started_ = false;
  std::uint64_t next_block_index_ = 0;
  std::optional<OpenBlock> open_;
  std::map<std::uint64_t, std::string> signatures_;  // thinking signature per choice
  std::vector<ToolCall> tool_calls_;                   // in order of first appearance
  std::map<std::uint64_t, std::size_t> tool_positions_;
  std::optional<std::optional<AnthropicStopReason>> finish_;  // of the first finish reason seen
  std::optional<CompletionUsage> usage_;
};

// The ordered chunks of one reply, converted lazily: a chunk is converted when the events of the
// previous ones have been taken.
class StreamConverter {
 public:
  explicit StreamConverter(std::vector<ChatCompletionChunk> chunks) : chunks_(std::move(chunks)) {}
  // The next event; nullopt at the end (and on every call after it, also after a failure).
  base::Result<std::optional<AnthropicStreamEvent>> next();

 private:
  std::vector<ChatCompletionChunk> chunks_;
  std::size_t position_ = 0;
  std::deque<AnthropicStreamEvent> pending_;
  ChunkConverter converter_;
  bool finished_ = false;
};

StreamConverter openai_chunk_to_anthropic_events(std::vector<ChatCompletionChunk> chunks);

// Bytes in, bytes out: an upstream's event-stream body to the Anthropic event-stream frames; on a
// failure, the frames made so far and the failure.
struct ConvertedStream {
  std::string frames;
  std::optional<base::Error> failure;
};
ConvertedStream convert_stream_body(std::string_view openai_event_stream);

}  // namespace model_proxy
