/*
 * Feeds literal JSON to the readers of chat completions and completion chunks, and compares the
 * JSON written for a request with an exact string. The reading tests expect either an error
 * message with its line and column, or the fields of the resulting record. Two small builders wrap
 * a message or a choice in an otherwise complete reply, so that a case spells out just the part it
 * is about. Expected columns count from the start of the wrapped text, which ties the error table
 * to the builders' fixed text. The request test goes the other way, from filled-in structs to
 * text.
 */
#include "model-proxy/openai.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace model_proxy {
namespace {

// A complete reply with `message` as its only choice's message and `extra` spliced in at the top.
std::string completion(const std::string& message, const std::string& extra = "") {
  // The text before `extra` is 62 bytes long, so `extra` begins at column 63 and, when it is
  // empty, `message` begins at column 95. The error table relies on this: in `{"role":null}` the
  // value stands 8 bytes further on, at column 103. Adding or removing a character here shifts
  // those columns. `extra` has to bring its own trailing comma, since `"choices"` follows it
  // directly.
  return R"({"id":"c1","object":"chat.completion","created":1,"model":"m",)" + extra +
         R"("choices":[{"index":0,"message":)" + message + R"(,"finish_reason":"stop"}]})";
}

// A chunk with `choice` as its only choice.
std::string chunk(const std::string& choice) {
  // `choice` begins at column 80, after 79 bytes of fixed text. In `{"index":0,"delta":null}` the
  // null then covers columns 99 to 102, and 102 is the column the table expects.
  return R"({"id":"k1","object":"chat.completion.chunk","created":1,"model":"m","choices":[)" +
         choice + "]}";
}

// One row of the error table: `text` goes to the reader that `is_chunk` selects, and the message
// it fails with must equal `error`.
struct ErrorCase {
  const char* name;
  bool is_chunk;
  std::string text;
  // Compared whole, so the wording, the quoted value and the position all count. Columns count
  // bytes from 1: in `{"id":"a` followed by the byte 0xFF, that byte is the ninth, hence column 9.
  // An empty body gives column 0.
  std::string error;
};

// Where a column points depends on the fault. A missing field shows at the closing brace, so an
// object of 39 bytes without `id` fails at column 39. A repeated field shows at the end of its
// second key, column 14 for `{"id":"a","id":"a"}`. A string of the wrong type shows at its closing
// quote: `"usage":"x"` starts at column 63 and ends at 73.
TEST(OpenAiRecords, ReadErrorsNameTheFaultAndItsPlace) {
  // Of several missing fields one is named: `id` before `model`, `created` before `object`. Faults
  // met while reading come before missing fields, so the `end_turn` row fails at column 89
  // although `created`, `model` and `object` are absent too. Records may also be arrays read by
  // position, where too few elements are a length error and extra ones are trailing characters.
  // The byte row inserts its text by replacing zero characters; both `completion` calls build the
  // same string, so a position found in one fits the other.
  const std::vector<ErrorCase> cases = {
      {"empty body", false, "", "EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", false, "{\"id\":\"a\xff\"}", "invalid unicode code point at line 1 column 9"},
      // The first fault of the text is the one reported, also when a byte further on is not UTF-8.
      {"wrong type before a byte that is not UTF-8", false, "{\"id\":5,\"x\":\"\xff\"}",
       "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"bad syntax before a byte that is not UTF-8", false, "{\"id\" \"a\xff\"}", "expected `:` at line 1 column 7"},
      {"not UTF-8 in a skipped member", false, "{\"skipped\":\"\xc3\",\"id\":\"a\"}",
       "invalid unicode code point at line 1 column 13"},
      {"second value", false, completion(R"({"role":"assistant"})") + " {}",
       "trailing characters at line 1 column 142"},
      {"id twice", false, R"({"id":"a","id":"a"})", "duplicate field `id` at line 1 column 14"},
      {"id and model missing", false, R"({"choices":[],"created":1,"object":"x"})",
       "missing field `id` at line 1 column 39"},
      {"created and object missing", false, R"({"id":"a","choices":[],"model":"m"})",
       "missing field `created` at line 1 column 35"},
      {"created as a float", false, R"({"id":"a","choices":[],"created":1.7e9})",
       "invalid type: floating point `1700000000.0`, expected i64 at line 1 column 38"},
      {"index below zero", false,
       R"({"id":"a","choices":[{"index":-1}],"created":1,"model":"m","object":"x"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 32"},
      {"byte above 255", false,
       completion(R"({"role":"assistant"})").replace(
           completion(R"({"role":"assistant"})").find(R"("finish_reason")"), 0,
           R"("logprobs":{"content":[{"token":"a","logprob":0,"bytes":[256],"top_logprobs":[]}]},)"),
       "invalid value: integer `256`, expected u8 at line 1 column 175"},
      {"arguments as an object", false,
       completion(R"({"role":"assistant","tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":{}}}]})"),
       "invalid type: map, expected a string at line 1 column 192"},
      {"tool call without type", false,
       completion(R"({"role":"assistant","tool_calls":[{"id":"t","function":{"name":"n","arguments":""}}]})"),
       "missing field `type` at line 1 column 177"},
      {"function as a short array", false,
       completion(R"({"role":"assistant","tool_calls":[{"id":"t","type":"f","function":["{}"]}]})"),
       "invalid length 1, expected struct ChatCompletionToolCallFunction with 2 elements at line 1 column 166"},
      {"function as a long array", false,
       completion(R"({"role":"assistant","tool_calls":[{"id":"t","type":"f","function":["{}","n","x"]}]})"),
       "trailing characters at line 1 column 171"},
      {"content as a number", false, completion(R"({"role":"assistant","content":5})"),
       "data did not match any variant of untagged enum ChatCompletionMessageContent at line 1 column 125"},
      {"unknown role", false, completion(R"({"role":"robot"})"),
       "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 109"},
      {"role null", false, completion(R"({"role":null})"), "expected value at line 1 column 103"},
      {"role object with a value", false, completion(R"({"role":{"user":1}})"),
       "invalid type: integer `1`, expected unit at line 1 column 111"},
      {"role object with two members", false,
       completion(R"({"role":{"user":null,"tool":null}})"),
       "expected value at line 1 column 121"},
      {"anthropic stop reason", false,
       R"({"id":"a","choices":[{"index":0,"message":{"role":"assistant"},"finish_reason":"end_turn"}]})",
       "unknown variant `end_turn`, expected one of `stop`, `length`, `tool_calls`, `content_filter`, `function_call`, `error` at line 1 column 89"},
      {"usage without total", false,
       completion(R"({"role":"assistant"})", R"("usage":{"completion_tokens":1,"prompt_tokens":2},)"),
       "missing field `total_tokens` at line 1 column 111"},
      {"usage as a string", false, completion(R"({"role":"assistant"})", R"("usage":"x",)"),
       "invalid type: string \"x\", expected struct CompletionUsage at line 1 column 73"},
      {"misspelt null", false, completion(R"({"role":"assistant"})", R"("usage":nul,)"),
       "expected ident at line 1 column 74"},
      {"chunk as a short array", true, R"(["k",[],1,"m","x",null,null])",
       "invalid length 7, expected struct ChatCompletionChunk with 8 elements at line 1 column 28"},
      {"chunk without created", true, R"({"id":"k","choices":[],"model":"m","object":"x"})",
       "missing field `created` at line 1 column 48"},
      {"chunk model null", true,
       R"({"id":"k","choices":[],"created":1,"model":null,"object":"x"})",
       "invalid type: null, expected a string at line 1 column 47"},
      {"delta null", true, chunk(R"({"index":0,"delta":null})"),
       "invalid type: null, expected struct ChoiceDelta at line 1 column 102"},
      {"choice without delta and index", true, chunk(R"({"finish_reason":"stop"})"),
       "missing field `delta` at line 1 column 103"},
      {"delta twice", true, chunk(R"({"index":0,"delta":{},"delta":{}})"),
       "duplicate field `delta` at line 1 column 108"},
      {"delta content as parts", true, chunk(R"({"index":0,"delta":{"content":[]}})"),
       "invalid type: sequence, expected a string at line 1 column 110"},
      {"tool call piece without index", true,
       chunk(R"({"index":0,"delta":{"tool_calls":[{"id":"t"}]}})"),
       "missing field `index` at line 1 column 123"},
      {"role in another case", true, chunk(R"({"index":0,"delta":{"role":"Assistant"}})"),
       "unknown variant `Assistant`, expected one of `system`, `user`, `assistant`, `tool`, `developer` at line 1 column 117"},
      {"reasoning detail without type", true,
       chunk(R"({"index":0,"delta":{"reasoning_details":[{"Type":"x","text":"t"}]}})"),
       "missing field `type` at line 1 column 143"},
      {"reasoning detail type null", true,
       chunk(R"({"index":0,"delta":{"reasoning_details":[{"type":null}]}})"),
       "invalid type: null, expected a string at line 1 column 132"},
      {"reasoning detail as a string", true,
       chunk(R"({"index":0,"delta":{"reasoning_details":["x"]}})"),
       "invalid type: string \"x\", expected struct ReasoningDetail at line 1 column 123"},
      {"reasoning detail as an array", true,
       chunk(R"({"index":0,"delta":{"reasoning_details":[[]]}})"),
       "invalid type: sequence, expected struct ReasoningDetail at line 1 column 121"},
      {"reasoning detail type twice", true,
       chunk(R"({"index":0,"delta":{"reasoning_details":[{"type":"a","type":"b"}]}})"),
       "duplicate field `type` at line 1 column 138"},
      {"reasoning detail index below zero", true,
       chunk(R"({"index":0,"delta":{"reasoning_details":[{"type":"a","index":-1}]}})"),
       "invalid value: integer `-1`, expected u64 at line 1 column 142"},
  };
  for (const auto& c : cases) {
    // Stays in place when the read succeeds. No row expects this word, so a text that is wrongly
    // accepted fails the comparison below.
    std::string error = "read";
    if (c.is_chunk) {
      if (auto read = deserialize_chat_completion_chunk(c.text); !read) error = read.error().message;
    } else {
      if (auto read = deserialize_chat_completion(c.text); !read) error = read.error().message;
    }
    // A mismatch does not end the loop, so one run shows each row that differs.
    EXPECT_EQ(error, c.error) << c.name << ": " << c.text;
  }
}

// Checks a full reply with unknown members mixed in at several levels: they are skipped and must
// not disturb the known ones around them.
TEST(OpenAiRecords, CompleteReplyKeepsWhatTheTranslationUses) {
  const auto body = completion(
      R"({"role":"assistant","content":null,"reasoning":"skipped","tool_calls":[)"
      R"({"id":"t1","type":"function","index":7,"function":{"name":"a","arguments":"{\"x\": 1}"}},)"
      R"({"id":"t2","type":"custom","function":["{}","b"]}]})",
      R"("service_tier":"flex","usage":{"completion_tokens":3,"prompt_tokens":4,"total_tokens":7,)"
      R"("prompt_tokens_details":{}},"Id":"other","\u0069\u0064x":1,)") + "\n";
  auto c = deserialize_chat_completion(body);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->id, "c1");
  EXPECT_EQ(c->service_tier, "flex");
  ASSERT_EQ(c->choices.size(), 1u);
  const auto& m = c->choices[0].message;
  // An explicit null reads the same as a member that is left out.
  EXPECT_FALSE(m.content);
  ASSERT_TRUE(m.tool_calls);
  ASSERT_EQ(m.tool_calls->size(), 2u);
  EXPECT_EQ((*m.tool_calls)[0].function.arguments, "{\"x\": 1}");  // kept unparsed
  EXPECT_EQ((*m.tool_calls)[1].type, "custom");
  // The second call gives its function as the array `["{}","b"]`. The order is arguments first,
  // then name, so `b` is the name.
  EXPECT_EQ((*m.tool_calls)[1].function.name, "b");
  ASSERT_TRUE(c->usage);
  ASSERT_TRUE(c->usage->prompt_tokens_details);
  // An empty details object is still present; just the count inside it is absent. A reader of the
  // count has to check both levels.
  EXPECT_FALSE(c->usage->prompt_tokens_details->cached_tokens);
  EXPECT_EQ(c->choices[0].finish_reason, FinishReason::stop);

  // Content given as parts keeps each part whole; an escaped key spelling `id` is `id`.
  auto parts = deserialize_chat_completion(
      R"({"\u0069d":"c","object":"o","created":-1,"model":"m","choices":[{"index":0,)"
      R"("message":{"role":{"assistant":null},"content":[{"type":"text","text":"a"},{"b":[1]}]}}]})");
  ASSERT_TRUE(parts) << parts.error().message;
  EXPECT_EQ(parts->id, "c");
  // `created` is signed, so -1 is a valid value here, while a negative `index` is an error in the
  // table above.
  EXPECT_EQ(parts->created, -1);
  const auto& content = parts->choices[0].message.content;
  ASSERT_TRUE(content);
  // Content is either one string or a list of parts. `std::get` throws if the text alternative was
  // chosen, which fails the test.
  const auto& list = std::get<std::vector<nlohmann::json>>(content->value);
  ASSERT_EQ(list.size(), 2u);
  // This part has no `type`, yet it is kept as it came: parts are stored as raw JSON and their
  // shape is not checked on reading.
  EXPECT_EQ(list[1], nlohmann::json::parse(R"({"b":[1]})"));
}

TEST(OpenAiRecords, ChunksReadEveryShapeAnUpstreamSends) {
  // A usage-only chunk.
  auto usage = deserialize_chat_completion_chunk(
      R"({"id":"k","object":"x","created":1,"model":"m","choices":[],"usage":)"
      R"({"completion_tokens":2,"prompt_tokens":10,"total_tokens":12,"prompt_tokens_details":{"cached_tokens":4}}})");
  ASSERT_TRUE(usage) << usage.error().message;
  EXPECT_TRUE(usage->choices.empty());
  // The counts arrive in a chunk without choices, so code that stops at an empty `choices` list
  // would miss them.
  EXPECT_EQ(usage->usage->prompt_tokens_details->cached_tokens, 4u);

  // An empty delta with a finish reason; unknown members at every level.
  auto finish = deserialize_chat_completion_chunk(
      chunk(R"({"index":0,"delta":{"logprobs":1},"finish_reason":"stop","usage":{}})"));
  ASSERT_TRUE(finish) << finish.error().message;
  EXPECT_FALSE(finish->choices[0].delta.content);
  // The `usage` inside the choice is an unknown member there and is skipped. Read as a usage
  // record, `{}` would fail because its totals are missing.
  EXPECT_EQ(finish->choices[0].finish_reason, FinishReason::stop);

  // Tool-call pieces with only an index, and argument pieces that are not JSON on their own.
  auto tools = deserialize_chat_completion_chunk(chunk(
      R"({"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0},{"index":1,"function":{"arguments":"{\"a"}}]}})"));
  ASSERT_TRUE(tools) << tools.error().message;
  const auto& calls = *tools->choices[0].delta.tool_calls;
  // Just `index` is required in a piece. Id and function are optional, and a piece without them
  // leaves both empty.
  EXPECT_FALSE(calls[0].id);
  EXPECT_FALSE(calls[0].function);
  // The piece decodes to `{"a`, which is no complete JSON value. Arguments must therefore stay
  // plain text while they are read.
  EXPECT_EQ(calls[1].function->arguments, "{\"a");

  // Reasoning details keep their other members; a repeated other member keeps its last value.
  auto details = deserialize_chat_completion_chunk(chunk(
      R"({"index":0,"delta":{"reasoning_details":[{"type":"reasoning.text","text":"t","signature":"s","sig":1,"sig":[{"n":[2]}]}]}})"));
  ASSERT_TRUE(details) << details.error().message;
  const auto& d = (*details->choices[0].delta.reasoning_details)[0];
  EXPECT_FALSE(d.summary);
  // `type` is a field of its own and does not appear in `extra`. `text` and `signature` do, as
  // does `sig`, whose second value replaced the 1. Repeating `type` instead is an error, as the
  // table shows.
  EXPECT_EQ(d.extra, nlohmann::json::parse(R"({"text":"t","signature":"s","sig":[{"n":[2]}]})"));

  // A chunk in its array form reads like the object form.
  auto array = deserialize_chat_completion_chunk(R"(["k",[[{},"length",0,null]],1,"m","x",null,null,null])");
  ASSERT_TRUE(array) << array.error().message;
  // The inner array `[{},"length",0,null]` lists the delta first, then the finish reason, then the
  // index.
  EXPECT_EQ(array->choices[0].finish_reason, FinishReason::length);
}

TEST(OpenAiRecords, NestingBudgetCountsReadLevelsOnly) {
  // Chunk, choices, choice, delta, details list and the entry hold six levels: a kept member may
  // nest 121 more, one more fails; the same depth under a skipped member is fine.
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto with_detail = [&](int depth) {
    return chunk(R"({"index":0,"delta":{"reasoning_details":[{"type":"a","x":)" + nested(depth) + "}]}}");
  };
  // 6 levels plus 121 make 127, the deepest that is accepted; 122 makes 128 and fails.
  EXPECT_TRUE(deserialize_chat_completion_chunk(with_detail(121)));
  const auto deep = deserialize_chat_completion_chunk(with_detail(122));
  ASSERT_FALSE(deep);
  // The first 24 characters are exactly the words compared, which leaves the position out of the
  // check.
  EXPECT_EQ(deep.error().message.substr(0, 24), "recursion limit exceeded");
  EXPECT_TRUE(deserialize_chat_completion_chunk(
      chunk(R"({"index":0,"delta":{"skipped":)" + nested(200) + "}}")));
}

TEST(OpenAiRecords, RequestIsWrittenSortedAndCompact) {
  CreateChatCompletionParams p;
  p.model = "m";
  // Messages and model are written even when nothing else is set. Optionals that were never set
  // leave no key behind, not even a null.
  EXPECT_EQ(base::json::write_record(serialize_create_chat_completion_params(p)),
            R"({"messages":[],"model":"m"})");

  p.max_completion_tokens = 16;
  p.stream = true;
  p.stream_options = ChatCompletionStreamOptions{true};
  p.temperature = 0.7;
  p.top_p = 1;
  // An optional holding an empty list is set, so it is written as `[]` rather than left out.
  p.stop = std::vector<std::string>{};
  // Must be set before the `push_back` calls further down, which reach through the optional.
  p.tools = std::vector<ChatCompletionTool>{};
  p.tool_choice = nlohmann::json{{"type", "function"}, {"function", {{"name", "n"}}}};
  p.parallel_tool_calls = false;
  ChatCompletionMessage user;
  user.role = Role::developer;
  // The quotes and the newline have to come out escaped in the body.
  user.content = ChatCompletionMessageContent{std::string("hi \"you\"\n")};
  ChatCompletionMessage assistant;
  assistant.role = Role::assistant;
  // The initializers follow member order: id, then the function with arguments before name, then
  // type. The arguments are a string that happens to hold JSON, so they are written as an escaped
  // string and not as an object.
  assistant.tool_calls = std::vector<ChatCompletionToolCall>{
      {"t1", ChatCompletionToolCallFunction{R"({"a":1})", "n"}, "function"}};
  ChatCompletionMessage tool;
  tool.role = Role::tool;
  tool.content = ChatCompletionMessageContent{
      std::vector<nlohmann::json>{nlohmann::json::parse(R"({"type":"text","b":1,"a":2})")}};
  tool.tool_call_id = "t1";
  p.messages = {user, assistant, tool};
  ChatCompletionTool t;
  t.function.name = "n";
  // An empty description is still written. The second tool never sets one, and its key is absent.
  t.function.description = "";
  // Keys inside raw JSON come out sorted as well: `type`, `b`, `a` is written as `a`, `b`, `type`,
  // and the null member is kept.
  t.function.parameters = nlohmann::json::parse(R"({"type":"object","b":{},"a":null})");
  ChatCompletionTool bare;
  // Parameters left unset are written as `null`, unlike the unset description.
  bare.function.name = "bare";
  p.tools->push_back(t);
  p.tools->push_back(bare);
  std::string body;
  base::json::write_json(serialize_create_chat_completion_params(p), body);
  // Compared as text, not as parsed JSON, so key order, spacing and number form count: a `top_p`
  // of 1 must appear as `1.0`.
  EXPECT_EQ(body,
            R"({"max_completion_tokens":16,"messages":[{"content":"hi \"you\"\n","role":"developer"},)"
            R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1}","name":"n"},"id":"t1","type":"function"}]},)"
            R"({"content":[{"a":2,"b":1,"type":"text"}],"role":"tool","tool_call_id":"t1"}],)"
            R"("model":"m","parallel_tool_calls":false,"stop":[],"stream":true,"stream_options":{"include_usage":true},)"
            R"("temperature":0.7,"tool_choice":{"function":{"name":"n"},"type":"function"},)"
            R"("tools":[{"function":{"description":"","name":"n","parameters":{"a":null,"b":{},"type":"object"}},"type":"function"},)"
            R"({"function":{"name":"bare","parameters":null},"type":"function"}],"top_p":1.0})");
}

}  // namespace
}  // namespace model_proxy
