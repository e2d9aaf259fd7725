/*
 * Runs the request and reply translations on small JSON bodies held in tables and compares the
 * results with the expected bodies. The helpers wrap a fragment in the smallest complete request
 * or completion, so a case spells out just the part it is about. Request cases are compared as
 * parsed JSON, where member order does not count, with one check of the exact body text. Reply
 * cases compare the exact text and put a failure message in the same column as a result. The
 * closing test pins the error texts, the route names and the default upstream address.
 */
#include "model-proxy/anthropic_to_openai.h"
#include "model-proxy/openai_to_anthropic.h"
#include "model-proxy/proxy_types.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace model_proxy {
namespace {

// The OpenAI body of an Anthropic body; `members` are the top-level members of the result that
// the case looks at (everything else is checked by other cases).
nlohmann::json translated(const std::string& anthropic) {
  auto body = translate_request_body(anthropic);
  // gtest evaluates the streamed part just when the check fails, so error() is not touched on a
  // result that holds a body.
  EXPECT_TRUE(body) << body.error().message;
  // A failed translation yields a null value instead of ending the test. Indexing null with []
  // makes it an object with a null member, so the case then fails its comparison and the rest of
  // the table still runs.
  return body ? nlohmann::json::parse(*body) : nlohmann::json();
}

// `extra` is pasted in directly before "messages", so it has to end with a comma when it is not
// empty: "system":[], with the list [] gives {"model":"claude","system":[],"messages":[]}.
std::string messages(const std::string& list, const std::string& extra = "") {
  return R"({"model":"claude",)" + extra + R"("messages":)" + list + "}";
}

// The order of the produced messages counts, the order of members inside them does not. The
// exception is "arguments", which is a string holding JSON and so must match to the character: the
// input {"b":1,"a":{"d":1,"c":2}} has to come out as {"a":{"c":2,"d":1},"b":1}, sorted at both
// levels.
TEST(RequestTranslation, MessagesTable) {
  struct Case {
    const char* name;
    std::string anthropic;
    std::string openai_messages;
  };
  // Tool results become messages of their own and go ahead of the user text of the same turn, even
  // if the text stood first, because OpenAI wants tool messages right after the assistant message
  // that made the calls. Empty text and no content are different things: an empty system list or
  // string still gives a system message, and in the last case four messages go in and just the one
  // with an empty string comes out.
  const std::vector<Case> cases = {
      {"string content, no system", messages(R"([{"role":"user","content":"hi"}])"),
       R"([{"content":"hi","role":"user"}])"},
      {"system blocks joined", messages("[]", R"("system":[{"type":"text","text":"A"},{"type":"text","text":"B"}],)"),
       R"([{"content":"A\nB","role":"system"}])"},
      {"system empty list", messages("[]", R"("system":[],)"), R"([{"content":"","role":"system"}])"},
      {"system empty string", messages("[]", R"("system":"",)"), R"([{"content":"","role":"system"}])"},
      {"thinking, text and tool use",
       messages(R"([{"role":"assistant","content":[{"type":"thinking","thinking":"P","signature":"s"},)"
                R"({"type":"text","text":"Q"},{"type":"tool_use","id":"T","name":"N","input":{"b":1,"a":{"d":1,"c":2}}}]}])"),
       R"([{"content":"[Thinking: P]\nQ","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":{\"c\":2,\"d\":1},\"b\":1}","name":"N"},"id":"T","type":"function"}]}])"},
      {"tool result before the text that follows it",
       messages(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X","content":"R"},{"type":"text","text":"S"}]}])"),
       R"([{"content":"R","role":"tool","tool_call_id":"X"},{"content":"S","role":"user"}])"},
      {"tool results keep their order, then the text",
       messages(R"([{"role":"user","content":[{"type":"text","text":"S"},{"type":"tool_result","tool_use_id":"X","content":"R"},)"
                R"({"type":"tool_result","tool_use_id":"Y","content":""}]}])"),
       R"([{"content":"R","role":"tool","tool_call_id":"X"},{"content":"","role":"tool","tool_call_id":"Y"},{"content":"S","role":"user"}])"},
      {"only a tool use", messages(R"([{"role":"assistant","content":[{"type":"tool_use","id":"T","name":"N","input":[1,"a"]}]}])"),
       R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"[1,\"a\"]","name":"N"},"id":"T","type":"function"}]}])"},
      {"tool use with a number or null input",
       messages(R"([{"role":"assistant","content":[{"type":"tool_use","id":"T","name":"N","input":5},{"type":"tool_use","id":"U","name":"N","input":null}]}])"),
       R"([{"role":"assistant","tool_calls":[{"function":{"arguments":"5","name":"N"},"id":"T","type":"function"},{"function":{"arguments":"null","name":"N"},"id":"U","type":"function"}]}])"},
      {"every text item of a tool result",
       messages(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X","content":[)"
                R"({"type":"image","source":{"type":"base64","data":"A"}},{"type":"text","text":"R1"},{"type":"text","text":"R2"}]}]}])"),
       R"([{"content":"R1\nR2","role":"tool","tool_call_id":"X"}])"},
      {"tool result without text",
       messages(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X"},{"type":"tool_result","tool_use_id":"Y","content":[]},)"
                R"({"type":"tool_result","tool_use_id":"Z","content":[{"type":"image","source":{"type":"url","url":"u"}}]}]}])"),
       R"([{"content":"[Tool result content]","role":"tool","tool_call_id":"X"},{"content":"[Tool result content]","role":"tool","tool_call_id":"Y"},)"
       R"({"content":"[Tool result content]","role":"tool","tool_call_id":"Z"}])"},
      {"failed tool result is marked",
       messages(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"X","is_error":true,"content":"E"},)"
                R"({"type":"tool_result","tool_use_id":"Y","is_error":false,"content":"F"}]}])"),
       R"([{"content":"[Error] E","role":"tool","tool_call_id":"X"},{"content":"F","role":"tool","tool_call_id":"Y"}])"},
      {"image and document placeholders",
       messages(R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"u"}}]},{"role":"user","content":[{"type":"document"}]}])"),
       R"([{"content":"[Image content not supported]","role":"user"},{"content":"[Document content not supported]","role":"user"}])"},
      {"blocks that carry nothing give no message",
       messages(R"([{"role":"assistant","content":[{"type":"redacted_thinking","data":"r"}]},{"role":"user","content":[{"type":"search_result"}]},)"
                R"({"role":"user","content":[]},{"role":"user","content":""}])"),
       R"([{"content":"","role":"user"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(translated(c.anthropic)["messages"], nlohmann::json::parse(c.openai_messages)) << c.name;
  }
}

// Each case has an empty message list and compares what is left of the whole body once model and
// messages are taken out. A setting that should have been dropped therefore fails its case by
// being present, with no need to name it.
TEST(RequestTranslation, SettingsTable) {
  struct Case {
    const char* name;
    std::string extra;     // top-level members of the Anthropic request
    std::string expected;  // the OpenAI request without model and messages
  };
  // The token limit has a floor of 16: 1 becomes 16, while 16 and 17 stay as they are. A streamed
  // request also asks for usage, which OpenAI otherwise leaves out of a stream. Of the four tools
  // in the last case two remain: one is dropped for its type, one for having no input_schema at
  // all, whereas a schema that is present but null is kept as null parameters.
  const std::vector<Case> cases = {
      {"nothing set", "", "{}"},
      {"max_tokens 1", R"("max_tokens":1,)", R"({"max_completion_tokens":16})"},
      {"max_tokens 16", R"("max_tokens":16,)", R"({"max_completion_tokens":16})"},
      {"max_tokens 17", R"("max_tokens":17,)", R"({"max_completion_tokens":17})"},
      {"sampling kept as written", R"("temperature":0.7,"top_p":0.2,)", R"({"temperature":0.7,"top_p":0.2})"},
      {"stop sequences", R"("stop_sequences":[],)", R"({"stop":[]})"},
      {"streamed asks for usage", R"("stream":true,)",
       R"({"stream":true,"stream_options":{"include_usage":true}})"},
      {"not streamed", R"("stream":false,)", R"({"stream":false})"},
      {"dropped settings",
       R"("metadata":{"user_id":"u"},"thinking":{"type":"enabled","budget_tokens":9},"top_k":5,"service_tier":"auto","betas":["b"],)",
       "{}"},
      {"tool_choice auto", R"("tool_choice":{"type":"auto"},)", R"({"tool_choice":"auto"})"},
      {"tool_choice any without parallel calls",
       R"("tool_choice":{"type":"any","disable_parallel_tool_use":true},)",
       R"({"tool_choice":"required","parallel_tool_calls":false})"},
      {"tool_choice tool", R"("tool_choice":{"type":"tool","name":"Bash"},)",
       R"({"tool_choice":{"type":"function","function":{"name":"Bash"}}})"},
      {"tool_choice none", R"("tool_choice":{"type":"none"},)", R"({"tool_choice":"none"})"},
      {"tool_choice of no known form", R"("tool_choice":{"type":"other"},)", "{}"},
      {"tools empty", R"("tools":[],)", R"({"tools":[]})"},
      {"custom tools only",
       R"("tools":[{"name":"Bash","description":"","input_schema":{"type":"object","b":1,"a":2},"cache_control":{"type":"ephemeral"}},)"
       R"({"name":"Read","type":"custom","input_schema":null},{"name":"web_search","type":"web_search_20250305"},{"name":"no schema"}],)",
       R"({"tools":[{"type":"function","function":{"name":"Bash","description":"","parameters":{"a":2,"b":1,"type":"object"}}},)"
       R"({"type":"function","function":{"name":"Read","parameters":null}}]})"},
  };
  for (const auto& c : cases) {
    auto body = translated(messages("[]", c.extra));
    // This comes before the erase calls also for their sake: on the null value of a failed
    // translation, [] creates an object, while erase on null would throw.
    EXPECT_EQ(body["model"], "claude") << c.name;
    body.erase("model");
    body.erase("messages");
    EXPECT_EQ(body, nlohmann::json::parse(c.expected)) << c.name;
  }
  // The body text itself: sorted members, shortest numbers.
  auto text = translate_request_body(
      messages(R"([{"role":"user","content":"x"}])", R"("temperature":1,"max_tokens":4096,"stream":true,)"));
  // The next check dereferences the result, so a failure has to end the test here.
  ASSERT_TRUE(text);
  // The text shows what the comparison of parsed values above hides: nlohmann treats 1 and 1.0 as
  // equal, yet the temperature 1 must be written as 1.0 and max_tokens 4096 without a fraction.
  EXPECT_EQ(*text,
            R"({"max_completion_tokens":4096,"messages":[{"content":"x","role":"user"}],"model":"claude",)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":1.0})");
}

// ---- Replies ---------------------------------------------------------------------------------

std::string completion(const std::string& message, const std::string& finish = R"("stop")",
                       const std::string& extra = "") {
  // `finish` is raw JSON, so a reason brings its own quotes and null goes in bare. `extra` lands
  // before "choices" and must end with a comma when it is not empty.
  return R"({"id":"chatcmpl-1","object":"chat.completion","created":1,"model":"gpt-x",)" + extra +
         R"("choices":[{"index":0,"message":)" + message + R"(,"finish_reason":)" + finish + "}]}";
}

// The expected messages are compared as text, so member order and the presence of null members are
// checked too.
TEST(ReplyTranslation, Table) {
  struct Case {
    const char* name;
    std::string openai;
    std::string anthropic;  // the message, or the failure text
  };
  // An expected message is `head`, the content list, the members from model to stop_sequence, then
  // a usage part. `head` stops right after "content": and `usage0` closes both the usage object
  // and the message, which is why it ends in two braces. Zero counts are expected when the
  // completion has no usage.
  const std::string head = R"({"id":"chatcmpl-1","type":"message","content":)";
  const std::string usage0 = R"("usage":{"input_tokens":0,"output_tokens":0}})";
  // Arguments that are not one complete JSON value give the input {}: {} x has text after the
  // value and counts as broken, while [1] is valid and kept although it is no object. The stop
  // reason follows the finish reason alone, so tool calls that finish with "stop" still give
  // end_turn. Empty text makes no content block. A cached token count of 0 is written because it
  // was reported; without the details the member is absent.
  const std::vector<Case> cases = {
      {"no choices", R"({"id":"a","object":"o","created":1,"model":"m","choices":[]})",
       "chat completion contained no choices"},
      {"user first", R"({"id":"a","object":"o","created":1,"model":"m","choices":[{"index":0,"message":{"role":"user"}},{"index":1,"message":{"role":"assistant"}}]})",
       "only assistant chat completion choices are supported"},
      {"parts with tool calls",
       completion(R"({"role":"assistant","content":[],"tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":"{}"}}]})"),
       "assistant message parts are not supported"},
      {"arguments empty, blank, not JSON or followed by more give an empty input",
       completion(R"({"role":"assistant","tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":"{\"a\":"}},)"
                  R"({"id":"u","type":"function","function":{"name":"n","arguments":"{} x"}},)"
                  R"({"id":"v","type":"function","function":{"name":"n","arguments":"not json"}},)"
                  R"({"id":"w","type":"function","function":{"name":"n","arguments":" \n"}},)"
                  R"({"id":"x","type":"function","function":{"name":"n","arguments":""}}]})", R"("tool_calls")"),
       head + R"([{"type":"tool_use","id":"t","input":{},"name":"n"},{"type":"tool_use","id":"u","input":{},"name":"n"},)"
              R"({"type":"tool_use","id":"v","input":{},"name":"n"},{"type":"tool_use","id":"w","input":{},"name":"n"},)"
              R"({"type":"tool_use","id":"x","input":{},"name":"n"}],"model":"gpt-x","role":"assistant","stop_reason":"tool_use","stop_sequence":null,)" + usage0},
      {"empty message", completion(R"({"role":"assistant"})"),
       head + R"([],"model":"gpt-x","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)" + usage0},
      {"text and refusal", completion(R"({"role":"assistant","content":"C","refusal":"F"})", R"("content_filter")"),
       head + R"([{"type":"text","text":"C"},{"type":"text","text":"F"}],"model":"gpt-x","role":"assistant","stop_reason":"refusal","stop_sequence":null,)" + usage0},
      {"any JSON value as input, blanks around it; the finish reason alone gives the stop reason",
       completion(R"({"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":{"name":"n","arguments":" \n{\"b\":1,\"a\":2} "}},)"
                  R"({"id":"u","type":"function","function":{"name":"m","arguments":"[1]"}},{"id":"v","type":"function","function":{"name":"o","arguments":""}}]})"),
       head + R"([{"type":"tool_use","id":"t","input":{"a":2,"b":1},"name":"n"},{"type":"tool_use","id":"u","input":[1],"name":"m"},)"
              R"({"type":"tool_use","id":"v","input":{},"name":"o"}],"model":"gpt-x","role":"assistant","stop_reason":"end_turn","stop_sequence":null,)" + usage0},
      {"length", completion(R"({"role":"assistant","content":"x"})", R"("length")"),
       head + R"([{"type":"text","text":"x"}],"model":"gpt-x","role":"assistant","stop_reason":"max_tokens","stop_sequence":null,)" + usage0},
      {"function_call", completion(R"({"role":"assistant"})", R"("function_call")"),
       head + R"([],"model":"gpt-x","role":"assistant","stop_reason":"tool_use","stop_sequence":null,)" + usage0},
      {"error and absent", completion(R"({"role":"assistant"})", "null"),
       head + R"([],"model":"gpt-x","role":"assistant","stop_reason":null,"stop_sequence":null,)" + usage0},
      {"usage with cached tokens and tier",
       completion(R"({"role":"assistant"})", R"("error")",
                  R"("service_tier":"flex","usage":{"prompt_tokens":10,"completion_tokens":2,"total_tokens":12,"prompt_tokens_details":{"cached_tokens":0}},)"),
       head + R"([],"model":"gpt-x","role":"assistant","stop_reason":null,"stop_sequence":null,)"
              R"("usage":{"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":0,"service_tier":"flex"}})"},
  };
  for (const auto& c : cases) {
    auto out = translate_reply_body(c.openai);
    // Result and failure text share one column, so a case that expects a failure but succeeds
    // shows the produced message in the mismatch.
    EXPECT_EQ(out ? *out : out.error().message, c.anthropic) << c.name;
  }
}

TEST(ProxyTypes, DisplayTexts) {
  EXPECT_EQ(proxy_error_fmt(UnsupportedTranslation{Provider::anthropic, Provider::google}),
            "unsupported translation from anthropic to google");
  // The status appears in the text because the detail already contains it; the number in the
  // second member is not added by the formatter.
  EXPECT_EQ(proxy_error_fmt(UpstreamError{"status 500: boom", 500}), "upstream: status 500: boom");
  // Line breaks in a message come through unescaped.
  EXPECT_EQ(proxy_error_fmt(MalformedRequest{"a\nb"}), "malformed request: a\nb");
  EXPECT_EQ(proxy_error_fmt(UnknownEndpoint{}), "unknown endpoint");
  // find_route compares a request's path with this text, so a change here moves the address agents
  // have to post to.
  EXPECT_EQ(route_path(ProxyRoute::OpenAiChatCompletions), "/openai/v1/chat/completions");
  EXPECT_EQ(route_dialect(ProxyRoute::AnthropicMessages), Provider::anthropic);
  // A config with nothing set has to point at the Anthropic API over https.
  const ProxyConfig config;
  EXPECT_EQ(config.base_url.scheme(), "https");
  EXPECT_EQ(config.base_url.host(), "api.anthropic.com");
}

}  // namespace
}  // namespace model_proxy
