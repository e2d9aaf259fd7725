/*
 * Pins how the Anthropic records are read from JSON and written back to it. The reading tests pass
 * whole bodies to deserialize_create_message_params_text, or single blocks to read_value, and
 * check either the error text or the fields of the record. The writing tests serialize hand-built
 * replies and stream events and compare the output byte for byte, so member order, spacing and
 * omitted members are part of what is fixed. The tests share no state; the error and stream tests
 * walk tables of input and expected text.
 */
#include "model-proxy/anthropic.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace model_proxy {
namespace {

// A request whose only message has `content`, with `extra` members at the top.
std::string request(const std::string& content, const std::string& extra = "") {
  // Both arguments are pasted in as raw JSON text. A non-empty `extra` must end with a comma,
  // because "messages" follows directly: the extra "top_k":-1, gives
  // {"model":"claude","top_k":-1,"messages":[...]}.
  return R"({"model":"claude",)" + extra + R"("messages":[{"role":"user","content":)" + content + "}]}";
}

// Each body breaks one rule and must give exactly the paired text. Where several things are
// missing, the order of the checks shows: {} lacks both required members, yet the error names
// `model`. A fault inside message content surfaces only as the text of the enclosing
// MessageContentParam, whatever went wrong deeper down, while the system prompt reports its own
// faults in detail.
TEST(AnthropicRequestRecords, ReadErrorsCarryTheirOwnTexts) {
  // Type tags are case-sensitive, so "Text" is refused. For the u32 fields the table tries a
  // negative number, a fraction and 4294967296, which is 2^32 and so one past the largest value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("text")", "invalid type: string \"text\", expected struct CreateMessageParams"},
      {"null", "invalid type: null, expected struct CreateMessageParams"},
      {R"({"messages":[]})", "missing field `model`"},
      {R"({})", "missing field `model`"},
      {R"({"model":"m"})", "missing field `messages`"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "missing field `role`"},
      {R"({"model":"m","messages":[{"role":"system","content":"x"}]})",
       "unknown variant `system`, expected `user` or `assistant`"},
      {request("null"), "data did not match any variant of untagged enum MessageContentParam"},
      {request(R"([{"type":"Text","text":"a"}])"),
       "data did not match any variant of untagged enum MessageContentParam"},
      {request(R"(["bare"])"), "data did not match any variant of untagged enum MessageContentParam"},
      {request(R"([{"type":"tool_result","tool_use_id":"t","content":[{"type":"tool_use"}]}])"),
       "data did not match any variant of untagged enum MessageContentParam"},
      {request(R"("x")", R"("system":5,)"), "expected string or array for SystemParam"},
      {request(R"("x")", R"("system":["s"],)"), "expected object in array"},
      {request(R"("x")", R"("system":[{"text":"a"}],)"), "missing or invalid 'type' field"},
      {request(R"("x")", R"("system":[{"type":1,"text":"a"}],)"), "missing or invalid 'type' field"},
      {request(R"("x")", R"("system":[{"type":"text","text":"a"},{"type":"image"}],)"),
       "unexpected type in system param: image"},
      {request(R"("x")", R"("system":[{"type":"text"}],)"), "missing field `text`"},
      {request(R"("x")", R"("thinking":{},)"), "missing field `type`"},
      {request(R"("x")", R"("betas":[1],)"), "data did not match any variant of untagged enum BetaParam"},
      {request(R"("x")", R"("betas":{},)"), "data did not match any variant of untagged enum BetaParam"},
      {request(R"("x")", R"("top_k":-1,)"), "invalid value: integer `-1`, expected u32"},
      {request(R"("x")", R"("top_k":1.5,)"), "invalid type: floating point `1.5`, expected u32"},
      {request(R"("x")", R"("max_tokens":4294967296,)"),
       "invalid value: integer `4294967296`, expected u32"},
      {request(R"("x")", R"("tools":[{"input_schema":{}}],)"), "missing field `name`"},
      {request(R"("x")", R"("stream":"yes",)"), "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& [body, error] : cases) {
    auto read = deserialize_create_message_params_text(body);
    // Stops the test at the first body that is read after all, since error() below may only be
    // used on a failure. The body is printed to show which case it was.
    ASSERT_FALSE(read) << body;
    EXPECT_EQ(read.error().message, error) << body;
  }
}

// Missing members are reported in a fixed order here too: a thinking block with neither member
// names `signature`, and `thinking` only once the signature is there. A null url counts as a
// missing one. The content of a tool result is again a union, so a bad item in it shows only the
// text of ToolResultContent.
TEST(AnthropicRequestRecords, BlockErrorsInsideToolResultsAndImages) {
  // The blocks are read on their own here, so their own texts show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("bare")", "expected string or object"},
      {R"({"text":"a"})", "missing or invalid 'type' field"},
      {R"({"type":"Text"})", "unknown type: Text"},
      {R"({"type":"text"})", "missing field `text`"},
      {R"({"type":"thinking"})", "missing field `signature`"},
      {R"({"type":"thinking","signature":"s"})", "missing field `thinking`"},
      {R"({"type":"tool_use","id":"t","name":"n"})", "missing field `input`"},
      {R"({"type":"tool_result","tool_use_id":"t","is_error":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"tool_result","tool_use_id":"t","content":["x"]})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"tool_result","tool_use_id":"t","content":5})",
       "data did not match any variant of untagged enum ToolResultContent"},
      {R"({"type":"image","source":{"type":"url"}})", "missing 'url' field"},
      {R"({"type":"image","source":{"type":"url","url":null}})", "missing 'url' field"},
      {R"({"type":"image","source":{"type":"base64","media_type":"image/png"}})",
       "missing 'data' field"},
      {R"({"type":"image","source":{"type":"file","file_id":"f"}})", "unknown type: file"},
      {R"({"type":"image","source":{"url":"u"}})", "missing field `type`"},
  };
  for (const auto& [block, error] : cases) {
    base::json::Reader r(block);
    RequestContentBlock out;
    const auto s = base::json::read_value(r, out);
    ASSERT_FALSE(s) << block;
    // Only the start of the message is compared, so the reader may add more behind the expected
    // text. A message shorter than that still fails, because substr then returns the whole of it.
    EXPECT_EQ(s.error().message.substr(0, error.size()), error) << block;
  }
}

// One large body gathers the forms the reader must accept: both roles, content blocks of several
// types, a tool without a schema, explicit nulls and members the records do not know. The checks
// then follow the order of the top-level settings, the system prompt, the tools and the two
// messages.
TEST(AnthropicRequestRecords, ReadsWhatClaudeCodeSends) {
  // The "unknown" member must not cause an error, nor must the document block, whose source is a
  // number and whose title is an array: its members are not held to a type.
  const auto body = R"({
    "model": "claude-sonnet", "max_tokens": 4294967295, "temperature": 1, "top_p": 0.7,
    "stream": true, "metadata": {"user_id": "u"}, "unknown": [1, {"x": 2}],
    "system": [{"type": "text", "text": "A", "cache_control": {"type": "ephemeral"}}, {"type": "text", "text": "B"}],
    "thinking": {"type": "enabled", "budget_tokens": 1024},
    "tool_choice": {"type": "auto"}, "betas": "b1",
    "tools": [{"name": "Bash", "input_schema": {"type": "object"}, "cache_control": {"type": "ephemeral"}},
              {"name": "web_search", "type": "web_search_20250305", "max_uses": 5},
              {"name": "nulls", "input_schema": null, "description": "d"}],
    "messages": [
      {"role": "assistant", "content": [
        {"type": "thinking", "thinking": "P", "signature": "sig"},
        {"type": "redacted_thinking", "data": "r"},
        {"type": "tool_use", "id": "T", "name": "N", "input": {"b": 1, "a": 2}},
        {"type": "document", "source": 5, "title": []}]},
      {"role": "user", "content": [
        {"type": "tool_result", "tool_use_id": "T", "is_error": true,
         "content": [{"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": "AAA"}},
                     {"type": "text", "text": "R1"}]},
        {"type": "image", "source": {"type": "url", "url": "https://x"}},
        {"type": "text", "text": "S", "cache_control": null}]}
    ]})";
  auto read = deserialize_create_message_params_text(body);
  ASSERT_TRUE(read) << read.error().message;
  const auto& p = *read;
  // This is 2^32 - 1, the largest u32; one more is refused in the error table above.
  EXPECT_EQ(p.max_tokens, 4294967295u);
  // The body holds the integer 1, which a floating-point field must accept.
  EXPECT_EQ(p.temperature, 1.0);
  EXPECT_EQ(p.top_p, 0.7);
  EXPECT_EQ(p.thinking->type, "enabled");
  // A lone string stays the string alternative and is not turned into a list of one.
  EXPECT_EQ(std::get<std::string>(p.betas->value), "b1");
  const auto& system = std::get<std::vector<TextBlockParam>>(p.system->value);
  // Asserted, not just expected, because the next line indexes into the vector. The sizes of the
  // tools and of the assistant's blocks are guarded in the same way.
  ASSERT_EQ(system.size(), 2u);
  EXPECT_EQ(system[0].cache_control, nlohmann::json::parse(R"({"type":"ephemeral"})"));
  ASSERT_EQ(p.tools->size(), 3u);
  EXPECT_FALSE((*p.tools)[0].description);
  // An absent schema and a null one must stay distinct: the second tool has no input_schema member
  // at all, while the third has one whose value is null. A record that kept only the JSON value
  // could not tell the two apart.
  EXPECT_FALSE((*p.tools)[1].has_input_schema());
  EXPECT_TRUE((*p.tools)[2].has_input_schema());
  EXPECT_TRUE((*p.tools)[2].input_schema.is_null());
  const auto& assistant = std::get<std::vector<RequestContentBlock>>(p.messages[0].content.value);
  ASSERT_EQ(assistant.size(), 4u);
  EXPECT_EQ(std::get<ThinkingBlockParam>(assistant[0].value).signature, "sig");
  // The body gives "b" before "a" and the expected text the reverse; nlohmann::json objects
  // compare by key and value, so the order in the text plays no part.
  EXPECT_EQ(std::get<ToolUseBlockParam>(assistant[2].value).input,
            nlohmann::json::parse(R"({"a":2,"b":1})"));
  EXPECT_TRUE(std::holds_alternative<DocumentBlockParam>(assistant[3].value));
  const auto& user = std::get<std::vector<RequestContentBlock>>(p.messages[1].content.value);
  const auto& result = std::get<ToolResultBlockParam>(user[0].value);
  EXPECT_EQ(result.is_error, true);
  // The nested list is an own type, ToolResultContentBlock, and keeps its order: the image comes
  // first, the text second.
  const auto& items = std::get<std::vector<ToolResultContentBlock>>(result.content->value);
  EXPECT_EQ(std::get<ImageSourceBase64>(std::get<ImageBlockParam>(items[0].value).source.value).data,
            "AAA");
  EXPECT_EQ(std::get<ImageSourceUrl>(std::get<ImageBlockParam>(user[1].value).source.value).url,
            "https://x");
  // The body says "cache_control": null here, which reads as absent, unlike the null input_schema
  // above.
  EXPECT_FALSE(std::get<TextBlockParam>(user[2].value).cache_control);
}

TEST(AnthropicRequestRecords, GenericValueKeepsTheLastOfARepeatedKey) {
  // The parsed body holds a repeated member once, so the record sees its last value.
  auto read = deserialize_create_message_params_text(
      R"({"model":"a","model":"b","messages":[],"system":null,"tool_choice":null})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->model, "b");
  // An explicit null for these optional members reads the same as leaving them out.
  EXPECT_FALSE(read->system);
  EXPECT_FALSE(read->tool_choice);
  // Text that is not JSON keeps the parser's position.
  auto broken = deserialize_create_message_params_text("{\"model\":\n  x}");
  ASSERT_FALSE(broken);
  // The first line ends after the colon; on the second, two spaces stand before the "x", so the
  // first bad character is in column 3.
  EXPECT_EQ(broken.error().message, "expected value at line 2 column 3");
}

// ---- Written replies -------------------------------------------------------------------------

TEST(AnthropicReplyRecords, WrittenInDeclaredOrder) {
  // Only id and model are set, so the expected text also fixes the defaults: the assistant role,
  // no content and zero token counts. Both stop members are written as null when unset, whereas
  // the unset optional members of usage are left out altogether.
  AnthropicMessage empty;
  empty.id = "msg";
  empty.model = "m";
  std::string out;
  serialize_anthropic_message(empty, out);
  EXPECT_EQ(out,
            R"({"id":"msg","type":"message","content":[],"model":"m","role":"assistant",)"
            R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");

  // Starts from a copy, so id and model carry over. stop_sequence is left unset on purpose of the
  // comparison: it must still appear as null next to a stop_reason that is set.
  AnthropicMessage full = empty;
  full.role = MessageRole::user;
  full.stop_reason = "tool_use";
  // The output count is 2^64 - 1 and must come out digit for digit; passing through a double would
  // round it. The other numbers are all different, so a swapped pair of members would show.
  full.usage = AnthropicUsage{1, 18446744073709551615u, CacheCreation{2, 3}, 4, 5, ServerToolUsage{6}, "standard"};
  // Two orders meet here: a record's members follow its declaration, as in id, input, name, while
  // the keys of a free JSON value are sorted by nlohmann::json, so {"b":1,"a":[]} is written with
  // "a" first. The null input of the server tool is written out as null.
  full.content = {ResponseTextBlock{"a\"b"}, ResponseThinkingBlock{"s", "t"},
                  ResponseRedactedThinkingBlock{"d"},
                  ResponseToolUseBlock{"T", nlohmann::json::parse(R"({"b":1,"a":[]})"), "N"},
                  ResponseServerToolUseBlock{"S", nullptr, "web"}, ResponseWebSearchToolResultBlock{}};
  // Without this the second comparison could still see the text of the first message.
  out.clear();
  serialize_anthropic_message(full, out);
  EXPECT_EQ(out,
            R"({"id":"msg","type":"message","content":[{"type":"text","text":"a\"b"},)"
            R"({"type":"thinking","signature":"s","thinking":"t"},{"type":"redacted_thinking","data":"d"},)"
            R"({"type":"tool_use","id":"T","input":{"a":[],"b":1},"name":"N"},)"
            R"({"type":"server_tool_use","id":"S","input":null,"name":"web"},{"type":"web_search_tool_result"}],)"
            R"("model":"m","role":"user","stop_reason":"tool_use","stop_sequence":null,)"
            R"("usage":{"input_tokens":1,"output_tokens":18446744073709551615,)"
            R"("cache_creation":{"ephemeral_1h_input_tokens":2,"ephemeral_5m_input_tokens":3},)"
            R"("cache_creation_input_tokens":4,"cache_read_input_tokens":5,)"
            R"("server_tool_use":{"web_search_requests":6},"service_tier":"standard"}})");
}

// Each event must serialize to one exact line of JSON that carries its own "type", the name a
// client uses to tell the events apart. Blocks and deltas are nested with a "type" of their own,
// and the index follows them.
TEST(AnthropicReplyRecords, StreamEventsGolden) {
  MessageDeltaEvent tool_use;
  tool_use.delta.stop_reason = AnthropicStopReason::tool_use;
  tool_use.usage.output_tokens = 12;
  MessageDeltaEvent counted;
  // The second count is std::nullopt and is missing from the expected text, while the web search
  // count of 0 is written: absent and zero are different. The delta has no stop_reason and becomes
  // {}, where a whole message would hold null.
  counted.usage = MessageDeltaUsage{1, std::nullopt, 2, 3, ServerToolUsage{0}};
  // The input_json_delta case carries a cut-off piece of JSON, which has to travel as a string.
  // Its raw text holds a backslash and an "n", not a line feed, so the writer must escape the
  // backslash itself and the expected text shows two.
  const std::vector<std::pair<AnthropicStreamEvent, std::string>> cases = {
      {PingEvent{}, R"({"type":"ping"})"},
      {MessageStopEvent{}, R"({"type":"message_stop"})"},
      {tool_use,
       R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":12}})"},
      {counted,
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1,"cache_read_input_tokens":2,"input_tokens":3,"server_tool_use":{"web_search_requests":0}}})"},
      {ContentBlockStartEvent{ResponseToolUseBlock{"T", nlohmann::json::object(), "N"}, 2},
       R"({"type":"content_block_start","content_block":{"type":"tool_use","id":"T","input":{},"name":"N"},"index":2})"},
      {ContentBlockDeltaEvent{InputJsonDelta{R"({"a":"\n)"}, 0},
       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","partial_json":"{\"a\":\"\\n"},"index":0})"},
      {ContentBlockDeltaEvent{ThinkingDelta{"t"}, 1},
       R"({"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"t"},"index":1})"},
      {ContentBlockDeltaEvent{SignatureDelta{"s"}, 1},
       R"({"type":"content_block_delta","delta":{"type":"signature_delta","signature":"s"},"index":1})"},
      {ContentBlockDeltaEvent{CitationsDelta{nlohmann::json::parse(R"({"z":1,"a":2})")}, 1},
       R"({"type":"content_block_delta","delta":{"type":"citations_delta","citation":{"a":2,"z":1}},"index":1})"},
      {ContentBlockStopEvent{3}, R"({"type":"content_block_stop","index":3})"},
  };
  for (const auto& [event, golden] : cases) {
    // A fresh string for each case, because serialize_stream_event adds to the end of what it is
    // given; write_anthropic_sse_event relies on that to put the data behind the frame's head.
    std::string out;
    serialize_stream_event(event, out);
    EXPECT_EQ(out, golden);
  }
}

}  // namespace
}  // namespace model_proxy
