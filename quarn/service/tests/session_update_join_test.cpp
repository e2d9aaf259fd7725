/*
 * Checks the rule by which consecutive session updates merge into one, so that streamed text
 * arrives as fewer, longer pieces. The tests build update documents, pass a held one and the next
 * to join_into, and compare both the returned flag and the held document afterwards.
 */
#include <gtest/gtest.h>

#include "quarn/service/app_service_host.h"

using nlohmann::json;

namespace {

// The defaults describe one stream, so a test names a session or agent only where it should
// differ.
json chunk(std::string_view kind, std::string_view text, std::string_view session = "s1", std::string_view agent = "claude-code") {
  return {{"agentId", agent},
          {"response", {{"sessionId", session}, {"update", {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
}

// Works on its own copy, so the caller's document stays as it was. Assigning through the pointer
// also creates a missing last key, which is how _meta gets added.
json with(json doc, const std::string& pointer, json value) {
  doc[json::json_pointer(pointer)] = std::move(value);
  return doc;
}

// Each case changes one thing against the held answer "Hel". Only text of the same kind, session
// and agent, with equal other fields, may join.
TEST(SessionUpdateJoin, PiecesOfOneStreamJoinAndEverythingElseStaysApart) {
  const auto answer = chunk("agent_message_chunk", "Hel");
  const auto meta = json{{"source", "x"}};
  struct Case {
    const char* what;
    json next;
    bool joins;
  };
  const Case cases[] = {
      {"the next piece of the answer", chunk("agent_message_chunk", "lo"), true},
      {"a thought after the answer", chunk("agent_thought_chunk", "lo"), false},
      {"the same kind in another session", chunk("agent_message_chunk", "lo", "s2"), false},
      {"the same session of another agent", chunk("agent_message_chunk", "lo", "s1", "codex"), false},
      {"a piece with a field the first lacks", with(chunk("agent_message_chunk", "lo"), "/response/update/_meta", meta), false},
      {"a piece that is not text", with(chunk("agent_message_chunk", "lo"), "/response/update/content/type", "image"), false},
      {"a text that is not a string", with(chunk("agent_message_chunk", ""), "/response/update/content/text", 7), false},
      {"a piece of the user's message", chunk("user_message_chunk", "lo"), false},
      {"a tool call", json{{"agentId", "claude-code"}, {"response", {{"sessionId", "s1"}, {"update", {{"sessionUpdate", "tool_call"}, {"toolCallId", "t1"}}}}}}, false},
  };
  const auto rule = quarn::service::session_update_join();
  for (const auto& c : cases) {
    // A fresh copy for every case, because a successful join changes the held document.
    json held = answer;
    EXPECT_EQ(framework::join_into(rule, held, c.next), c.joins) << c.what;
    // A refused join must leave the held update untouched, since it still has to be delivered as
    // it was.
    EXPECT_EQ(held, c.joins ? chunk("agent_message_chunk", "Hello") : answer) << c.what;
  }
}

// An empty piece joins without changing the text, and a piece with a non-ASCII character is
// appended whole. An extra field such as _meta does not prevent joining when both sides hold the
// same value, and it appears once in the result.
TEST(SessionUpdateJoin, ThoughtsJoinAsAnswersDoAndAlikeExtraFieldsStay) {
  const auto rule = quarn::service::session_update_join();
  json held = chunk("agent_thought_chunk", "a");
  for (const char* piece : {"b", "", "c\u00e9"}) ASSERT_TRUE(framework::join_into(rule, held, chunk("agent_thought_chunk", piece)));
  EXPECT_EQ(held, chunk("agent_thought_chunk", "abc\u00e9"));

  const json meta = {{"turn", 3}};
  held = with(chunk("agent_message_chunk", "x"), "/response/update/_meta", meta);
  ASSERT_TRUE(framework::join_into(rule, held, with(chunk("agent_message_chunk", "y"), "/response/update/_meta", meta)));
  EXPECT_EQ(held, with(chunk("agent_message_chunk", "xy"), "/response/update/_meta", meta));
}

}  // namespace
