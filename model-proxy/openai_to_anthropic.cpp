/*
 * Turns replies of an OpenAI-compatible upstream into Anthropic ones, whole or streamed. A whole
 * body is parsed, mapped block by block and serialized again. For a stream, ChunkConverter keeps
 * the state between chunks: text and thinking go out as they come, while tool calls are held back
 * until finish writes them and closes the message. StreamConverter drives it over chunks already
 * parsed, and convert_stream_body over raw event-stream bytes. In both, convert has to see the
 * chunks in order, with finish called once after the last.
 */
#include "model-proxy/openai_to_anthropic.h"

#include <utility>

#include <fmt/format.h>

#include "base/json_scanner.h"

#include "model-proxy/sse.h"

namespace model_proxy {

namespace {

// An empty result means the reply did finish but has no Anthropic stop reason to give, which is
// the case for error. The older function_call counts as tool use, like tool_calls. The return
// after the switch covers a value outside the enumerators.
std::optional<AnthropicStopReason> stop_reason(FinishReason reason) {
  switch (reason) {
    case FinishReason::stop: return AnthropicStopReason::end_turn;
    case FinishReason::length: return AnthropicStopReason::max_tokens;
    case FinishReason::tool_calls: return AnthropicStopReason::tool_use;
    case FinishReason::content_filter: return AnthropicStopReason::refusal;
    case FinishReason::function_call: return AnthropicStopReason::tool_use;
    case FinishReason::error: return std::nullopt;
  }
  return std::nullopt;
}

// One JSON value with nothing but JSON whitespace around it, as a tool call's arguments should be.
bool is_one_json_value(std::string_view text) {
  base::json::Reader r(text);
  // Both steps are needed: the first reads one value, the second refuses text left after it, so {}
  // followed by a further word does not pass.
  return r.check_json() && r.finish();
}

}  // namespace

// ---- Whole replies ---------------------------------------------------------------------------

base::Result<AnthropicMessage> openai_to_anthropic_response(ChatCompletion completion) {
  if (completion.choices.empty()) return base::fail("chat completion contained no choices");
  // Only the first choice is translated; the others are dropped. The references point into the
  // by-value parameter, so strings can be moved out of it below.
  ChatCompletionChoice& choice = completion.choices.front();
  ChatCompletionResponseMessage& message = choice.message;
  if (message.role != Role::assistant) {
    return base::fail("only assistant chat completion choices are supported");
  }
  // Absent content passes this check, as in a reply that holds only tool calls; a list of parts
  // fails even when it is empty.
  if (message.content && !std::holds_alternative<std::string>(message.content->value)) {
    return base::fail("assistant message parts are not supported");
  }

  AnthropicMessage out;
  out.id = std::move(completion.id);
  out.model = std::move(completion.model);
  out.role = MessageRole::assistant;
  if (message.content) {
    auto& text = std::get<std::string>(message.content->value);
    if (!text.empty()) out.content.emplace_back(ResponseTextBlock{std::move(text)});
  }
  if (message.refusal && !message.refusal->empty()) {
    // A refusal becomes an ordinary text block, placed after the content and before the tool
    // calls.
    out.content.emplace_back(ResponseTextBlock{std::move(*message.refusal)});
  }
  if (message.tool_calls) {
    for (auto& call : *message.tool_calls) {
      // Arguments that are empty or not one JSON value give an empty input: the tool's own check
      // then tells the model, which can call it again, where failing the reply ended the turn.
      auto parsed = read_json_text(call.function.arguments);
      nlohmann::json input = parsed ? std::move(*parsed) : nlohmann::json::object();
      out.content.emplace_back(
          ResponseToolUseBlock{std::move(call.id), std::move(input), std::move(call.function.name)});
    }
  }
  // The finish reason alone, tool calls or not.
  if (choice.finish_reason) {
    // For the finish reason error nothing is set, so the message goes out without a stop reason.
    if (auto reason = stop_reason(*choice.finish_reason)) {
      out.stop_reason = std::string(stop_reason_name(*reason));
    }
  }
  if (completion.usage) {
    out.usage.input_tokens = completion.usage->prompt_tokens;
    out.usage.output_tokens = completion.usage->completion_tokens;
    if (completion.usage->prompt_tokens_details) {
      out.usage.cache_read_input_tokens = completion.usage->prompt_tokens_details->cached_tokens;
    }
  }
  out.usage.service_tier = std::move(completion.service_tier);
  return out;
}

base::Result<std::string> translate_reply_body(std::string_view openai_body) {
  auto completion = deserialize_chat_completion(openai_body);
  // Parse and conversion errors are handed on unchanged; output is only built once both steps have
  // succeeded.
  if (!completion) return std::unexpected(std::move(completion.error()));
  auto message = openai_to_anthropic_response(std::move(*completion));
  if (!message) return std::unexpected(std::move(message.error()));
  std::string out;
  serialize_anthropic_message(*message, out);
  return out;
}

// ---- Streams ---------------------------------------------------------------------------------

void ChunkConverter::start_message(std::deque<AnthropicStreamEvent>& out) {
  if (message_started_) return;
  message_started_ = true;
  AnthropicMessage message;
  message.id = message_id_.value_or("");
  message.model = model_.value_or("");
  message.role = MessageRole::assistant;
  out.emplace_back(MessageStartEvent{std::move(message)});
}

void ChunkConverter::close_open(std::deque<AnthropicStreamEvent>& out) {
  if (!open_) return;
  out.emplace_back(ContentBlockStopEvent{open_->index});
  open_.reset();
}

// Gives the index of the block that a delta of this kind and choice belongs to. A change of kind
// or choice closes the open block and takes a new index: thinking, text, thinking for choice 0
// gives blocks 0, 1 and 2, since a closed block is never reopened.
std::uint64_t ChunkConverter::open_block(Kind kind, std::uint64_t choice, const ChoiceDelta& delta,
                                         std::deque<AnthropicStreamEvent>& out) {
  start_message(out);
  if (open_ && open_->kind == kind && open_->choice == choice) return open_->index;
  close_open(out);
  const std::uint64_t index = next_block_index_++;
  open_ = OpenBlock{kind, choice, index};
  if (kind == Kind::text) {
    out.emplace_back(ContentBlockStartEvent{ResponseTextBlock{}, index});
    return index;
  }
  // The signature is settled at the choice's first thinking block and reused by later ones, even
  // if a later delta names another format. A first detail with format "f" gives
  // "openai_reasoning:f"; without a format, choice 0 gets "openai_reasoning_block_0".
  auto signature = signatures_.find(choice);
  if (signature == signatures_.end()) {
    std::string s;
    if (delta.reasoning_details && !delta.reasoning_details->empty() &&
        delta.reasoning_details->front().format) {
      s = "openai_reasoning:" + *delta.reasoning_details->front().format;
    } else {
      s = fmt::format("openai_reasoning_block_{}", choice);
    }
    signature = signatures_.emplace(choice, std::move(s)).first;
  }
  out.emplace_back(ContentBlockStartEvent{ResponseThinkingBlock{signature->second, ""}, index});
  return index;
}

void ChunkConverter::convert(const ChatCompletionChunk& chunk, std::deque<AnthropicStreamEvent>& out) {
  // Id and model are fixed by the first chunk, even if empty, whereas each later usage replaces
  // the one before. Usage is taken outside the loop because a usage-only chunk has no choices.
  if (!message_id_) message_id_ = chunk.id;
  if (!model_) model_ = chunk.model;
  if (chunk.usage) usage_ = chunk.usage;
  for (const Choice& choice : chunk.choices) {
    const ChoiceDelta& delta = choice.delta;
    if (delta.role) start_message(out);

    const std::string* reasoning = nullptr;
    // The plain reasoning text wins over the details, so text sent in both forms is not emitted
    // twice. An empty string falls through to the details.
    if (delta.reasoning && !delta.reasoning->empty()) {
      reasoning = &*delta.reasoning;
    } else if (delta.reasoning_details) {
      for (const auto& detail : *delta.reasoning_details) {
        if (detail.summary) {
          reasoning = &*detail.summary;
          break;
        }
      }
    }
    if (reasoning != nullptr) {
      const auto index = open_block(Kind::thinking, choice.index, delta, out);
      out.emplace_back(ContentBlockDeltaEvent{ThinkingDelta{*reasoning}, index});
    }

    if (delta.content && !delta.content->empty()) {
      // Handled after reasoning, so a delta carrying both closes the thinking block before its
      // text starts.
      const auto index = open_block(Kind::text, choice.index, delta, out);
      out.emplace_back(ContentBlockDeltaEvent{TextDelta{*delta.content}, index});
    }

    if (delta.tool_calls) {
      // The message starts now although the calls themselves wait in tool_calls_ until finish.
      start_message(out);
      for (const auto& piece : *delta.tool_calls) {
        // Pieces are joined by their index. The map stores a position, not a pointer, because
        // push_back may move the calls. If indexes 3, 0, 3 arrive, call 3 sits at position 0 and
        // call 0 at position 1, and the third piece goes back to position 0.
        auto [position, added] = tool_positions_.try_emplace(piece.index, tool_calls_.size());
        if (added) tool_calls_.push_back(ToolCall{piece.index, {}, {}, {}});
        ToolCall& call = tool_calls_[position->second];
        if (piece.id) call.id = *piece.id;
        if (!piece.function) continue;
        if (piece.function->name) call.name = *piece.function->name;
        if (piece.function->arguments) call.fragments.push_back(*piece.function->arguments);
      }
    }

    // finish_ is a nested optional: the outer level says a finish reason was seen, the inner one
    // may still be empty. An error reason therefore lets finish succeed, and it also blocks a
    // later reason from replacing it.
    if (choice.finish_reason && !finish_) finish_ = stop_reason(*choice.finish_reason);
  }
}

base::Status ChunkConverter::finish(std::deque<AnthropicStreamEvent>& out) {
  if (!finish_) return base::fail("convert: the upstream stream ended without a finish reason");
  // All calls are checked before anything is emitted, so a failure leaves out as it was.
  for (const auto& call : tool_calls_) {
    if (!call.id || !call.name) {
      return base::fail(
          fmt::format("convert: tool call {} ended without an id and a name", call.tool_index));
    }
  }
  start_message(out);
  // The last text or thinking block must stop before the first tool block starts, as only one
  // block may be open.
  close_open(out);
  for (auto& call : tool_calls_) {
    const std::uint64_t index = next_block_index_++;
    // The start event carries an empty input; the arguments follow as deltas.
    out.emplace_back(ContentBlockStartEvent{
        ResponseToolUseBlock{*call.id, nlohmann::json::object(), *call.name}, index});
    // Fragments that together are not one JSON value would fail the agent's reading of the whole
    // stream: the input is then the empty object, as in a whole reply. No arguments stay none.
    std::string joined;
    for (const auto& fragment : call.fragments) joined += fragment;
    // The fragments are judged joined but sent one by one: {"a" and :1} pass together and stay two
    // deltas, while {"a" alone is replaced by a single {}.
    if (!joined.empty() && !is_one_json_value(joined)) call.fragments.assign(1, "{}");
    for (auto& fragment : call.fragments) {
      out.emplace_back(ContentBlockDeltaEvent{InputJsonDelta{std::move(fragment)}, index});
    }
    out.emplace_back(ContentBlockStopEvent{index});
  }
  MessageDeltaEvent end;
  end.delta.stop_reason = *finish_;
  if (usage_) {
    end.usage.output_tokens = usage_->completion_tokens;
    end.usage.input_tokens = usage_->prompt_tokens;
    if (usage_->prompt_tokens_details) {
      end.usage.cache_read_input_tokens = usage_->prompt_tokens_details->cached_tokens;
    }
  }
  out.emplace_back(std::move(end));
  out.emplace_back(MessageStopEvent{});
  // The fragments have been moved out and tool_positions_ still refers to the cleared list, so the
  // converter must not be used for further chunks.
  tool_calls_.clear();
  return {};
}

base::Result<std::optional<AnthropicStreamEvent>> StreamConverter::next() {
  // Loops because a chunk may yield no events, for example one with only usage or tool call pieces
  // after the message has started.
  while (pending_.empty()) {
    if (finished_) return std::nullopt;
    if (position_ < chunks_.size()) {
      converter_.convert(chunks_[position_], pending_);
      // Releases the converted chunk's memory while the rest of the stream is still being taken.
      chunks_[position_] = {};
      ++position_;
      continue;
    }
    // Set before finish runs, so that after a failure the next call returns nullopt instead of
    // finishing again.
    finished_ = true;
    if (auto s = converter_.finish(pending_); !s) {
      pending_.clear();
      return std::unexpected(std::move(s.error()));
    }
  }
  AnthropicStreamEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

StreamConverter openai_chunk_to_anthropic_events(std::vector<ChatCompletionChunk> chunks) {
  return StreamConverter(std::move(chunks));
}

ConvertedStream convert_stream_body(std::string_view openai_event_stream) {
  ConvertedStream result;
  SseReader reader;
  reader.feed(openai_event_stream);
  reader.end_of_input();
  ChunkConverter converter;
  std::deque<AnthropicStreamEvent> events;
  const auto flush = [&] {
    for (auto& event : events) {
      // The name is copied before the event is moved into the frame on the next line.
      std::string name(stream_event_type(event));
      SseEvent<AnthropicStreamEvent> frame{std::move(event), std::nullopt, std::move(name),
                                           std::nullopt};
      write_anthropic_sse_event(frame, result.frames);
    }
    events.clear();
  };
  for (;;) {
    SseEvent<std::string> event;
    auto step = reader.next(event);
    if (!step) {
      result.failure = std::move(step.error());
      return result;
    }
    if (*step != SseReader::Step::event) break;
    auto chunk = deserialize_chat_completion_chunk(event.data);
    if (!chunk) {
      result.failure = base::Error("parse sse: " + chunk.error().message);
      return result;
    }
    converter.convert(*chunk, events);
    // Frames are written after each chunk, so a later failure still returns those of the chunks
    // before it.
    flush();
  }
  if (auto s = converter.finish(events); !s) {
    result.failure = std::move(s.error());
    return result;
  }
  flush();
  return result;
}

}  // namespace model_proxy
