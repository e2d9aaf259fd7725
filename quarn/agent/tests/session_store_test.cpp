// The session history store: how a stream of session updates groups into messages, what it keeps
// of tool calls and plans, and the shape of the ids it makes.
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp/records_client.h"
#include "quarn/agent/session_store.h"

using nlohmann::json;
using namespace quarn::agent;

namespace {

// The smallest update that gives a part with text: the content has to be an object with a type of
// "text" and a string under "text". The last grouping case takes these away one at a time and gets
// an empty text.
json chunk(const std::string& text) {
  return {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}};
}
// The title is built from the id, so "t1" gives "T t1"; the tests compare that string to see which
// title the store kept.
json tool_call(const std::string& id, const std::string& kind = "edit", const std::string& status = "pending") {
  return {{"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", "T " + id}, {"kind", kind}, {"status", status}};
}
// Carries a title on purpose: the store is expected to take only the status, so a record that
// shows "changed" means an update overwrote the title.
json tool_update(const std::string& id, const std::string& status) {
  return {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}, {"status", status}, {"title", "changed"}};
}
// One entry with the status "in_progress", which the store is expected to keep as "inprogress".
json plan(const std::string& content) {
  return {{"sessionUpdate", "plan"},
          {"entries", json::array({{{"content", content}, {"priority", "high"}, {"status", "in_progress"}}})}};
}

// Each message as its parts: "text:<text>", "tool_call:<ref>", "plan:<ref>".
std::vector<std::vector<std::string>> grouping(const SessionRecord& record) {
  std::vector<std::vector<std::string>> out;
  // Follows message_order, since the order of messages is what the cases compare. The at() throws
  // when an id in the order has no message, so a mismatch between the two fails the test.
  for (const auto& id : record.message_order) {
    std::vector<std::string> parts;
    // The "?" tells a missing value from an empty one: an image chunk must come out as "text:",
    // while a part without any text would show as "text:?".
    for (const auto& part : record.messages.at(id).parts)
      parts.push_back(part.kind + ":" + (part.kind == "text" ? part.text.value_or("?") : part.ref_id.value_or("?")));
    out.push_back(parts);
  }
  return out;
}

struct GroupingCase {
  const char* name;
  std::vector<json> updates;
  std::vector<std::vector<std::string>> expected;
};

}  // namespace

// Table of update streams, each with the messages it must give. In "chunk, tool call, chunk", the
// text "a" opens a message, t1 joins it, and "b" has to open a second one. A plan between two
// chunks does not split them, but a completed or failed update does split the text around it, even
// when its tool call id is unknown.
TEST(SessionStore, GroupsUpdatesIntoMessages) {
  const json image = {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", "AA=="}}}};
  const json thought = {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "hm"}}}};
  const std::vector<GroupingCase> cases = {
      {"three chunks, one message", {chunk("a"), chunk("b"), chunk("c")}, {{"text:a", "text:b", "text:c"}}},
      {"image chunk is empty text", {image}, {{"text:"}}},
      {"chunk, tool call, chunk", {chunk("a"), tool_call("t1"), chunk("b")}, {{"text:a", "tool_call:t1"}, {"text:b"}}},
      {"tool call first", {tool_call("t1")}, {{"tool_call:t1"}}},
      {"chunk, tool call, tool call",
       {chunk("a"), tool_call("t1"), tool_call("t2")},
       {{"text:a", "tool_call:t1"}, {"tool_call:t2"}}},
      {"chunk, plan, chunk", {chunk("a"), plan("p"), chunk("b")}, {{"text:a", "plan:plan-s", "text:b"}}},
      {"plan after tool call lies alone",
       {tool_call("t1"), plan("p"), chunk("b")},
       {{"tool_call:t1"}, {"plan:plan-s"}, {"text:b"}}},
      {"completed update opens the next message",
       {chunk("a"), tool_update("none", "completed"), tool_call("t1"), chunk("b")},
       {{"text:a", "tool_call:t1"}, {"text:b"}}},
      {"failed update after text splits it",
       {tool_call("t1"), chunk("a"), tool_update("t1", "failed"), chunk("b")},
       {{"tool_call:t1"}, {"text:a"}, {"text:b"}}},
      {"in-progress update does not split",
       {tool_call("t1"), chunk("a"), tool_update("t1", "in_progress"), chunk("b")},
       {{"tool_call:t1"}, {"text:a", "text:b"}}},
      {"same tool call twice appends twice",
       {chunk("a"), tool_call("t1"), tool_call("t1")},
       {{"text:a", "tool_call:t1"}, {"tool_call:t1"}}},
      {"other kinds record nothing", {thought, chunk("a"), thought}, {{"text:a"}}},
      // A chunk is a text part however its content looks; only a text block gives it a text.
      {"chunks of other content have no text",
       {json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}, {"data", "AA=="}, {"text", "no"}}}},
        json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", 5}}}},
        json{{"sessionUpdate", "agent_message_chunk"}, {"content", "text"}},
        json{{"sessionUpdate", "agent_message_chunk"}},
        json{{"content", {{"type", "text"}, {"text", "escaped \"\u00e9\n"}}}, {"sessionUpdate", "agent_message_chunk"}}},
       {{"text:", "text:", "text:", "text:", "text:escaped \"\u00e9\n"}}},
  };
  for (const auto& c : cases) {
    // A new store for each case, because all of them use the session "s" and would otherwise add
    // to one history.
    SessionStore store;
    for (const auto& u : c.updates) store.record_update("claude-code", u, "s");
    const auto record = store.session("s");
    // ASSERT ends the whole test, as the next line dereferences the record; the EXPECT below lets
    // the remaining cases run after a mismatch.
    ASSERT_TRUE(record.has_value()) << c.name;
    EXPECT_EQ(grouping(*record), c.expected) << c.name;
  }
}

// The first update adds no message, yet it must create the record and set its agent. The second
// comes from another agent: its chunk is recorded, which gives the one message, but the agent
// stays "gemini-cli". Looking up "t" checks that a query creates nothing.
TEST(SessionStore, FirstUpdateCreatesTheRecordAndFixesItsAgent) {
  SessionStore store;
  EXPECT_FALSE(store.session("s").has_value());
  store.record_update("gemini-cli", json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "ask"}}, "s");
  store.record_update("other", chunk("a"), "s");
  const auto record = store.session("s");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "running");
  EXPECT_EQ(record->agent_id, "gemini-cli");
  EXPECT_EQ(record->message_order.size(), 1u);
  EXPECT_FALSE(store.session("t").has_value());
}

// Kinds and statuses are kept without their underscores, so "switch_mode" becomes "switchmode" and
// "in_progress" becomes "inprogress".
TEST(SessionStore, KeepsTheLatestToolCallStateWithEnumerationNames) {
  SessionStore store;
  store.record_update("a", tool_call("t1", "switch_mode", "in_progress"), "s");
  store.record_update("a", tool_call("t2", "execute", "pending"), "s");
  store.record_update("a", tool_update("t2", "completed"), "s");
  // Unknown ids and updates without a status change nothing.
  store.record_update("a", tool_update("ghost", "failed"), "s");
  store.record_update("a", json{{"sessionUpdate", "tool_call_update"}, {"toolCallId", "t1"}, {"title", "x"}}, "s");
  // A tool call without kind or status takes the protocol's defaults.
  store.record_update("a", json{{"sessionUpdate", "tool_call"}, {"toolCallId", "t3"}, {"title", "bare"}}, "s");
  // Dereferenced without a check, which holds only because the updates above have already created
  // the record.
  const auto record = *store.session("s");
  ASSERT_EQ(record.tool_calls.size(), 3u);
  EXPECT_EQ(record.tool_calls.at("t1"), (HistoryToolCall{"t1", "switchmode", "T t1", "inprogress"}));
  EXPECT_EQ(record.tool_calls.at("t2"), (HistoryToolCall{"t2", "execute", "T t2", "completed"}));
  EXPECT_EQ(record.tool_calls.at("t3"), (HistoryToolCall{"t3", "other", "bare", "pending"}));
  // A tool call's part id is "tc-" and the call's own id, with no time or counter in it, so it can
  // be predicted here.
  EXPECT_EQ(record.messages.at(record.message_order.front()).parts.front().id, "tc-t1");
}

// The plan id comes from the session, "plan-s1" for "s1". The second plan therefore replaces the
// first in the plans, while the message keeps a part for each, both pointing to the same id.
TEST(SessionStore, KeepsOnlyTheLatestPlanButEveryPlanPart) {
  SessionStore store;
  store.record_update("a", plan("first"), "s1");
  store.record_update("a", plan("second"), "s1");
  const auto record = *store.session("s1");
  ASSERT_EQ(record.plans.size(), 1u);
  const HistoryPlan& kept = record.plans.at("plan-s1");
  EXPECT_EQ(kept.title, "Plan");
  EXPECT_EQ(kept.entries, (std::vector<HistoryPlanEntry>{{"second", "high", "inprogress"}}));
  ASSERT_EQ(grouping(record), (std::vector<std::vector<std::string>>{{"plan:plan-s1", "plan:plan-s1"}}));
  for (const auto& part : record.messages.at(record.message_order.front()).parts) EXPECT_EQ(part.id, "plan-s1");
}

TEST(SessionStore, IdsCarryTheTimeAndTheCounterInOrder) {
  // The time needs 33 bits here and only its low 32 are kept: 0x123456789 becomes 23456789. Time
  // and counter are each padded to 16 hex digits, so the suffix is 32 long.
  EXPECT_EQ(format_history_id_suffix(0x1'2345'6789ULL, 7), "00000000234567890000000000000007");
  EXPECT_EQ(format_history_id_suffix(0, 0xffffffffU), "000000000000000000000000ffffffff");

  SessionStore store;
  store.record_update("a", chunk("a"), "s");
  store.record_update("a", chunk("b"), "s");
  const auto record = *store.session("s");
  // Both halves hold a 32-bit value in 16 digits, hence the eight zeros in front of each.
  const std::regex shape("0{8}[0-9a-f]{8}0{8}[0-9a-f]{8}");
  // The counter is the last eight hex digits of the id; base 16 has to be given, as there is no 0x
  // prefix.
  const auto counter = [](const std::string& id) {
    return std::stoul(id.substr(id.size() - 8), nullptr, 16);
  };
  const std::string message_id = record.message_order.front();
  // The prefix is asserted first because substr(4) below skips exactly these four characters.
  ASSERT_TRUE(message_id.starts_with("msg-"));
  EXPECT_TRUE(std::regex_match(message_id.substr(4), shape)) << message_id;
  const auto& parts = record.messages.at(message_id).parts;
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(parts[0].id.starts_with("text-"));
  EXPECT_TRUE(std::regex_match(parts[0].id.substr(5), shape)) << parts[0].id;
  // The part that opened the message was made right after it; the next one after that.
  EXPECT_EQ(counter(parts[0].id), counter(message_id) + 1);
  EXPECT_EQ(counter(parts[1].id), counter(parts[0].id) + 1);
}

TEST(SessionStore, RecordsNotificationsThroughTheServiceInterface) {
  SessionStore store;
  // Binding the store to this reference compiles only while SessionStore implements the service's
  // interface, and the call then goes the way the service makes it.
  quarn::service::SessionUpdateRecorder& recorder = store;
  acp::SessionNotification notification;
  notification.session_id = "s";
  notification.update = chunk("hello");
  recorder.record_session_update("service", notification, notification.session_id);
  const auto record = store.session("s");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->agent_id, "service");
  EXPECT_EQ(grouping(*record), (std::vector<std::vector<std::string>>{{"text:hello"}}));
}
