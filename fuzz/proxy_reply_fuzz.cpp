// The model proxy's reply path on any upstream bytes. Read as a whole OpenAI reply, the
// translation never crashes, and what it gives is one Anthropic message whose tool calls each have
// an input. Read as a stream of chunks (one data line each), the conversion never crashes, and a
// stream it ends gives every tool call arguments that are nothing or one JSON value, as the agent's
// reading of the stream needs.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json_scanner.h"
#include "model-proxy/openai.h"
#include "model-proxy/openai_to_anthropic.h"

namespace {

namespace mp = model_proxy;

void whole_reply(std::string_view body) {
  auto translated = mp::translate_reply_body(body);
  if (!translated) return;
  const auto out = nlohmann::json::parse(*translated, nullptr, /*allow_exceptions=*/false);
  if (!out.is_object() || out.value("type", "") != "message") std::abort();
  if (!out.contains("content") || !out["content"].is_array()) std::abort();
  for (const auto& block : out["content"])
    if (block.value("type", "") == "tool_use" && !block.contains("input")) std::abort();
}

void streamed_reply(std::string_view body) {
  mp::ChunkConverter converter;
  std::deque<mp::AnthropicStreamEvent> events;
  while (!body.empty()) {
    const std::size_t end = body.find('\n');
    const std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    auto chunk = mp::deserialize_chat_completion_chunk(line);
    if (chunk) converter.convert(*chunk, events);
  }
  if (!converter.finish(events)) return;
  std::map<std::uint64_t, std::string> arguments;  // tool-use block index -> its fragments joined
  for (const auto& event : events) {
    if (const auto* start = std::get_if<mp::ContentBlockStartEvent>(&event)) {
      if (std::holds_alternative<mp::ResponseToolUseBlock>(start->content_block)) arguments[start->index];
    } else if (const auto* delta = std::get_if<mp::ContentBlockDeltaEvent>(&event)) {
      if (const auto* json = std::get_if<mp::InputJsonDelta>(&delta->delta)) {
        auto at = arguments.find(delta->index);
        if (at == arguments.end()) std::abort();  // arguments outside a tool-use block
        at->second += json->partial_json;
      }
    }
  }
  for (const auto& [index, joined] : arguments) {
    if (joined.empty()) continue;
    base::json::Reader reader(joined);
    if (!reader.check_json() || !reader.finish()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  whole_reply(body);
  streamed_reply(body);
  return 0;
}
