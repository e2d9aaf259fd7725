/*
 * Checks the conversion of OpenAI chat completion chunks into Anthropic stream events, comparing
 * serialized JSON text exactly, member order included. The chunk and delta helpers build the input
 * through the real deserializer, while small text builders produce the expected events. convert
 * pulls events from the converter one at a time until it reports the end, and records a failure as
 * an entry of its own. The last test goes through convert_stream_body instead, from raw
 * event-stream text to finished frames.
 */
#include "model-proxy/openai_to_anthropic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace model_proxy {
namespace {

// A chunk whose choices are `choices` (JSON text of the list), with `extra` top-level members.
ChatCompletionChunk chunk(const std::string& choices, const std::string& extra = "") {
  // `extra` is pasted in front of "choices", so if it isn't empty it has to end with a comma.
  auto c = deserialize_chat_completion_chunk(
      R"({"id":"chatcmpl-9","object":"chat.completion.chunk","created":1,"model":"gpt-x",)" + extra +
      R"("choices":)" + choices + "}");
  // A chunk that does not parse marks the test as failed but does not stop it; the default chunk
  // below merely gives the function something to return.
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : ChatCompletionChunk{};
}

// `finish` is JSON text, not a plain string: a reason has to bring its own quotes, as in
// R"("stop")", while the default is the bare null literal.
ChatCompletionChunk delta(const std::string& d, const std::string& finish = "null", int index = 0) {
  return chunk(R"([{"index":)" + std::to_string(index) + R"(,"delta":)" + d +
               R"(,"finish_reason":)" + finish + "}]");
}

// Every event of the conversion, each as its JSON text, and the failure, if any, last.
std::vector<std::string> convert(std::vector<ChatCompletionChunk> chunks) {
  auto converter = openai_chunk_to_anthropic_events(std::move(chunks));
  std::vector<std::string> out;
  for (;;) {
    auto next = converter.next();
    if (!next) {
      out.push_back("failed: " + next.error().message);
      // The loop goes on after a failure, so each failing row also checks that the converter then
      // reports its end. A converter that kept returning the failure would never let this loop
      // finish.
      continue;
    }
    // Success holding an empty optional is the normal end of the events.
    if (!*next) break;
    std::string text;
    serialize_stream_event(**next, text);
    out.push_back(std::move(text));
  }
  return out;
}

// The id and model are the ones chunk() writes into its JSON. The token counts are zero because
// the message starts before any usage is known; the real numbers follow in message_delta.
const std::string kStart =
    R"({"type":"message_start","message":{"id":"chatcmpl-9","type":"message","content":[],"model":"gpt-x","role":"assistant","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}}})";
const std::string kStop = R"({"type":"message_stop"})";

std::string start_text(int index) {
  return R"({"type":"content_block_start","content_block":{"type":"text","text":""},"index":)" +
         std::to_string(index) + "}";
}
// `text` is inserted without escaping, so callers must pass it as it would look inside a JSON
// string.
std::string text_delta(const std::string& text, int index) {
  return R"({"type":"content_block_delta","delta":{"type":"text_delta","text":")" + text +
         R"("},"index":)" + std::to_string(index) + "}";
}
std::string thinking_delta(const std::string& text, int index) {
  return R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":")" + text +
         R"("},"index":)" + std::to_string(index) + "}";
}
// Arguments are JSON inside a JSON string and must arrive here already escaped: the fragment {"a"
// is written as {\"a\" by the caller.
std::string json_delta(const std::string& json, int index) {
  return R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":")" +
         json + R"("},"index":)" + std::to_string(index) + "}";
}
// The input is an empty object even for calls with arguments, since those travel in the
// input_json_delta events that follow.
std::string start_tool(const std::string& id, const std::string& name, int index) {
  return R"({"type":"content_block_start","content_block":{"type":"tool_use","id":")" + id +
         R"(","input":{},"name":")" + name + R"("},"index":)" + std::to_string(index) + "}";
}
// `index` counts blocks over the whole message, whatever their kind. Text, reasoning and text
// again use 0, 1 and 2, and each block is closed before the next one opens.
std::string stop(int index) {
  return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}";
}
// Both parameters are complete JSON objects. A finish reason such as "error" that gets no
// stop_reason is expected as "{}", with the member left out rather than null.
std::string message_delta(const std::string& delta, const std::string& usage) {
  return R"({"type":"message_delta","delta":)" + delta + R"(,"usage":)" + usage + "}";
}

// Ends with a comma for use as `extra` in chunk(). The 4 cached tokens are reported separately as
// cache_read_input_tokens and are not subtracted, so input_tokens stays 10.
const std::string kUsage =
    R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,"prompt_tokens_details":{"cached_tokens":4}},)";

// The tool rows fix an order that differs from the arrival order. Fragments for calls 0 and 1 come
// in alternately, yet block 1 is complete and stopped before block 2 starts. Fragments keep their
// cuts if together they form one JSON value. Otherwise a single "{}" replaces them: "not " plus
// "json" becomes "{}", and so does a lone " ". A call that never had arguments gets no delta at
// all.
TEST(StreamConversion, Table) {
  struct Case {
    const char* name;
    std::vector<ChatCompletionChunk> chunks;
    // The full sequence is compared, so an extra, missing or reordered event fails the row.
    std::vector<std::string> events;
  };
  // A finish reason does not produce message_delta at once, because usage may come in a later
  // chunk with an empty choices list. With two choices in one chunk, the first finish reason
  // closes block 0 and decides the stop reason: "stop" gives end_turn and the later "length" is
  // ignored, while the second choice's text still opens block 1. A stream cut short gets neither a
  // block stop nor a message_delta, just the failure. The failure for an unnamed call quotes the
  // upstream index, 3, not a block index.
  const std::vector<Case> cases = {
      {"plain text with usage in the finishing chunk",
       {delta(R"({"role":"assistant","content":""})"), delta(R"({"content":"A"})"),
        delta(R"({"content":"B"})"),
        chunk(R"([{"index":0,"delta":{},"finish_reason":"stop"}])",
              R"("usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12},)")},
       {kStart, start_text(0), text_delta("A", 0), text_delta("B", 0), stop(0),
        message_delta(R"({"stop_reason":"end_turn"})", R"({"output_tokens":2,"input_tokens":10})"),
        kStop}},
      {"usage from the usage-only last chunk",
       {delta(R"({"content":"A"})"), delta("{}", R"("stop")"), chunk("[]", kUsage)},
       {kStart, start_text(0), text_delta("A", 0), stop(0),
        message_delta(R"({"stop_reason":"end_turn"})",
                      R"({"output_tokens":2,"cache_read_input_tokens":4,"input_tokens":10})"),
        kStop}},
      {"no usage at all", {delta(R"({"content":"A"})", R"("length")")},
       {kStart, start_text(0), text_delta("A", 0), stop(0),
        message_delta(R"({"stop_reason":"max_tokens"})", R"({"output_tokens":0})"), kStop}},
      {"reasoning then text",
       {delta(R"({"reasoning":"R1"})"), delta(R"({"reasoning":"R2"})"), delta(R"({"content":"T"})"),
        delta("{}", R"("stop")")},
       {kStart,
        R"({"type":"content_block_start","content_block":{"type":"thinking","signature":"openai_reasoning_block_0","thinking":""},"index":0})",
        thinking_delta("R1", 0), thinking_delta("R2", 0), stop(0), start_text(1), text_delta("T", 1),
        stop(1), message_delta(R"({"stop_reason":"end_turn"})", R"({"output_tokens":0})"), kStop}},
      {"reasoning details: the summary and a signature from the format, chosen once",
       {delta(R"({"reasoning":"","reasoning_details":[{"type":"reasoning.summary","summary":"S","format":"F"}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.text","text":"no summary"}]})"),
        delta(R"({"reasoning_details":[{"type":"reasoning.summary","summary":"S2","format":"G"}]})"),
        delta("{}", R"("stop")")},
       {kStart,
        R"({"type":"content_block_start","content_block":{"type":"thinking","signature":"openai_reasoning:F","thinking":""},"index":0})",
        thinking_delta("S", 0), thinking_delta("S2", 0), stop(0),
        message_delta(R"({"stop_reason":"end_turn"})", R"({"output_tokens":0})"), kStop}},
      {"text interrupted by reasoning opens a new block each time",
       {delta(R"({"content":"A"})"), delta(R"({"reasoning":"R"})"), delta(R"({"content":"B"})"),
        delta("{}", R"("stop")")},
       {kStart, start_text(0), text_delta("A", 0), stop(0),
        R"({"type":"content_block_start","content_block":{"type":"thinking","signature":"openai_reasoning_block_0","thinking":""},"index":1})",
        thinking_delta("R", 1), stop(1), start_text(2), text_delta("B", 2), stop(2),
        message_delta(R"({"stop_reason":"end_turn"})", R"({"output_tokens":0})"), kStop}},
      {"a tool call over three chunks, id and name late",
       {delta(R"({"role":"assistant","tool_calls":[{"index":0,"function":{"arguments":"{\"a\""}}]})"),
        delta(R"({"tool_calls":[{"index":0,"id":"call_1","function":{"arguments":":1"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"name":"Bash","arguments":"}"}}]})"),
        delta("{}", R"("tool_calls")")},
       {kStart, start_tool("call_1", "Bash", 0), json_delta(R"({\"a\")", 0), json_delta(":1", 0),
        json_delta("}", 0), stop(0),
        message_delta(R"({"stop_reason":"tool_use"})", R"({"output_tokens":0})"), kStop}},
      {"text, then two parallel tool calls interleaved; finish reason stop stays end_turn",
       {delta(R"({"content":"Let me look."})"),
        delta(R"({"tool_calls":[{"index":0,"id":"a","type":"function","function":{"name":"Read","arguments":""}},)"
              R"({"index":1,"id":"b","type":"function","function":{"name":"Grep","arguments":"{"}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{}"}}]})"),
        delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"}"}}]})"),
        delta("{}", R"("stop")"), chunk("[]", kUsage)},
       {kStart, start_text(0), text_delta("Let me look.", 0), stop(0), start_tool("a", "Read", 1),
        json_delta("", 1), json_delta("{}", 1), stop(1), start_tool("b", "Grep", 2),
        json_delta("{", 2), json_delta("}", 2), stop(2),
        message_delta(R"({"stop_reason":"end_turn"})",
                      R"({"output_tokens":2,"cache_read_input_tokens":4,"input_tokens":10})"),
        kStop}},
      {"arguments that together are not one JSON value give an empty input; none stay none",
       {delta(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"Read","arguments":"not "}},)"
              R"({"index":1,"id":"b","function":{"name":"Read","arguments":"{\"p\":1}"}},)"
              R"({"index":2,"id":"c","function":{"name":"Read"}},)"
              R"({"index":3,"id":"d","function":{"name":"Read","arguments":" "}}]})"),
        delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"json"}},{"index":1,"function":{"arguments":" x"}}]})"),
        delta("{}", R"("tool_calls")")},
       {kStart, start_tool("a", "Read", 0), json_delta("{}", 0), stop(0), start_tool("b", "Read", 1),
        json_delta("{}", 1), stop(1), start_tool("c", "Read", 2), stop(2), start_tool("d", "Read", 3),
        json_delta("{}", 3), stop(3), message_delta(R"({"stop_reason":"tool_use"})", R"({"output_tokens":0})"),
        kStop}},
      {"finish reason first: the message still starts", {delta("{}", R"("error")")},
       {kStart, message_delta("{}", R"({"output_tokens":0})"), kStop}},
      {"two choices share one message",
       {chunk(R"([{"index":0,"delta":{"content":"A"},"finish_reason":"stop"},{"index":1,"delta":{"content":"B"},"finish_reason":"length"}])")},
       {kStart, start_text(0), text_delta("A", 0), stop(0), start_text(1), text_delta("B", 1), stop(1),
        message_delta(R"({"stop_reason":"end_turn"})", R"({"output_tokens":0})"), kStop}},
      {"cut before a finish reason",
       {delta(R"({"role":"assistant","content":"A"})")},
       {kStart, start_text(0), text_delta("A", 0),
        "failed: convert: the upstream stream ended without a finish reason"}},
      {"nothing at all", {}, {"failed: convert: the upstream stream ended without a finish reason"}},
      {"a tool call that never got a name",
       {delta(R"({"tool_calls":[{"index":3,"id":"x","function":{"arguments":"{}"}}]})", R"("tool_calls")")},
       {kStart, "failed: convert: tool call 3 ended without an id and a name"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(convert(c.chunks), c.events) << c.name;
  }
}

TEST(StreamConversion, BodyToFrames) {
  // One chunk carries both the text and the finish reason, so it alone must lead to all six
  // frames. The [DONE] event closes the stream and produces no frame itself.
  const std::string body =
      "data: {\"id\":\"c\",\"object\":\"o\",\"created\":1,\"model\":\"m\",\"choices\":[{\"index\":0,"
      "\"delta\":{\"content\":\"hi\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n";
  const auto converted = convert_stream_body(body);
  EXPECT_FALSE(converted.failure);
  // Each frame names its type twice, on the event line and in the JSON, and the two must agree.
  EXPECT_EQ(converted.frames,
            "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"c\",\"type\":\"message\","
            "\"content\":[],\"model\":\"m\",\"role\":\"assistant\",\"stop_reason\":null,\"stop_sequence\":null,"
            "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}}\n\n"
            "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"content_block\":{\"type\":\"text\",\"text\":\"\"},\"index\":0}\n\n"
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"},\"index\":0}\n\n"
            "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
            "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":0}}\n\n"
            "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
  // The data is well-formed JSON of the wrong shape. In {"id":1} the number is the seventh
  // character, hence column 7 in the message below.
  const auto bad = convert_stream_body("data: {\"id\":1}\n\n");
  // Has to be an ASSERT, since the next line dereferences the failure.
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->message, "parse sse: invalid type: integer `1`, expected a string at line 1 column 7");
}

}  // namespace
}  // namespace model_proxy
