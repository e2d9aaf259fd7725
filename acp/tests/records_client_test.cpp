// The session update kept as text, against the tree form it replaces: every update kind of the
// protocol, unknown kinds, extra members and "_meta" read to the same values, are written to the
// same value, and what the tree form refuses is refused with the same error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/records_client.h"
#include "base/json_record.h"
#include "base/json_scanner.h"

namespace acp {
namespace {

using nlohmann::json;

// The notification as it was read before: its update as a tree.
struct TreeNotification {
  std::string session_id;
  // Left at its default this is null, which the last check of BuiltFromATreeIsThatTreeWrittenOut
  // relies on when it writes a TreeNotification{} beside a SessionNotification{}.
  Json update;
  std::optional<Json> meta;
  Json extra;
};

}  // namespace
}  // namespace acp

// Both namespaces are closed above because an explicit specialization has to be declared in a
// namespace that encloses its template, and acp does not enclose base::json. It also has to stand
// before the first read_record<TreeNotification>, which needs the table.
template <>
struct base::json::RecordTable<acp::TreeNotification> {
  // The name is that of the other record type, not of this one: refusals are compared message by
  // message, so a record name that found its way into a message has to agree.
  static constexpr std::string_view name = "SessionNotification";
  // sessionId, update and _meta go to members of their own and what is left over lands in extra.
  // For the row that adds "x-later" and "x-first", extra holds those two.
  static constexpr auto fields = std::make_tuple(
      field("sessionId", &acp::TreeNotification::session_id), field("update", &acp::TreeNotification::update),
      field("_meta", &acp::TreeNotification::meta), rest(&acp::TreeNotification::extra));
};

namespace acp {
namespace {

// Empty for an update that is no object, that lacks sessionUpdate, or whose sessionUpdate is no
// string. So {} and {"sessionUpdate":""} give the same result, and kind() is held to that too.
std::string kind_of(const Json& update) {
  if (!update.is_object()) return {};
  const auto it = update.find("sessionUpdate");
  return it != update.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of a text block in "content", as read from a tree.
std::optional<std::string> text_content_of(const Json& update) {
  // contains() has to come before the subscript below: on a const tree, operator[] must not be
  // given an absent key.
  if (!update.is_object() || !update.contains("content")) return std::nullopt;
  const Json& content = update["content"];
  if (!content.is_object() || content.value("type", Json()) != "text") return std::nullopt;
  const auto text = content.find("text");
  // An absent text and one of another type, such as 1, give nullopt. An empty string is still a
  // text and is returned as one.
  if (text == content.end() || !text->is_string()) return std::nullopt;
  return text->get<std::string>();
}

// Nothing but brackets: nested(2) is "[[]]". The value adds exactly `levels` to the depth of
// whatever it is put into.
std::string nested(int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += "[";
  for (int i = 0; i < levels; ++i) out += "]";
  return out;
}

struct UpdateCase {
  // Doubles as the test's name once the name generator below has replaced its punctuation, so it
  // must stay unique after that replacement; gtest rejects duplicate names.
  std::string label;
  std::string update;  // the update's text, as it stands in the notification
  // Must hold at least one member and no trailing comma, since the test puts ",\"update\":" right
  // behind it. A row that sets it replaces the session id as well, which is how "no session"
  // leaves it out.
  std::string around = R"("sessionId":"s")";  // the notification's other members
};

// gtest finds this overload by argument-dependent lookup and prints the label of a failing row in
// place of the struct's bytes.
void PrintTo(const UpdateCase& c, std::ostream* os) { *os << c.label; }

class UpdateAsText : public testing::TestWithParam<UpdateCase> {};

// The tree form's result is the expectation for all that follows. A refused row ends once the
// messages agree; an accepted one goes on to the accessors, the other members and a round trip
// through write_record.
TEST_P(UpdateAsText, ReadsWritesAndRefusesAsTheTreeForm) {
  const UpdateCase& c = GetParam();
  // The update goes in unchecked and last, so a row may close its value early and add members:
  // `{"sessionUpdate":"plan"},"update":{}` makes a notification with two updates.
  const std::string text = "{" + c.around + ",\"update\":" + c.update + "}";
  const auto tree = base::json::read_record<TreeNotification>(text);
  const auto kept = base::json::read_record<SessionNotification>(text);
  // Has to be an ASSERT: below, kept is dereferenced or asked for its error on the strength of
  // tree alone.
  ASSERT_EQ(kept.has_value(), tree.has_value()) << text;
  if (!tree) {
    EXPECT_EQ(kept.error().message, tree.error().message);
    return;
  }
  // The update is its exact text, surrounding white space aside.
  const auto first = c.update.find_first_not_of(" \n");
  // For the row with white space around it, first is 3 and last is the size less 3, so the
  // substring drops three characters in front and two behind. The blanks inside the object stay
  // and must be in text().
  const auto last = c.update.find_last_not_of(" \n");
  EXPECT_EQ(kept->update.text(), c.update.substr(first, last - first + 1));
  EXPECT_EQ(kept->update.kind(), kind_of(tree->update));
  EXPECT_EQ(kept->update.content(), kept->update.member("content"));
  EXPECT_EQ(kept->update.text_content(), text_content_of(tree->update));
  if (tree->update.is_object() && tree->update.contains("content")) {
    ASSERT_TRUE(kept->update.content().has_value());
    // With a repeated "content" the tree holds the last one, so this also checks that content()
    // picks the last and not the first.
    EXPECT_EQ(json::parse(*kept->update.content()), tree->update["content"]);
  }
  EXPECT_EQ(kept->update.tree(), tree->update);
  EXPECT_EQ(kept->session_id, tree->session_id);
  EXPECT_EQ(kept->meta, tree->meta);
  EXPECT_EQ(kept->extra, tree->extra);
  // Written, it is the same value; and it reads back to the same record.
  const std::string written = base::json::write_record(*kept);
  // Both outputs are parsed before they are compared, so the order of members and white space may
  // differ between the two forms while the values may not.
  EXPECT_EQ(json::parse(written), json::parse(base::json::write_record(*tree)));
  const auto again = base::json::read_record<SessionNotification>(written);
  ASSERT_TRUE(again.has_value()) << written;
  EXPECT_EQ(again->update, kept->update);
  EXPECT_EQ(again->update.kind(), kept->update.kind());
}

// The depth rows count the notification and the update as one level each. nested(125) directly in
// the update makes 127, the deepest that is read; nested(126) there, nested(127) as the update
// itself, and nested(125) one object further down in "content" all make 128 and are refused.
INSTANTIATE_TEST_SUITE_P(
    Kinds, UpdateAsText,
    testing::Values(
        UpdateCase{"user_message_chunk", R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})"},
        UpdateCase{"agent_message_chunk",
                   R"({"content":{"type":"image","data":"iVBORw0=","mimeType":"image/png"},"sessionUpdate":"agent_message_chunk"})"},
        UpdateCase{"agent_thought_chunk",
                   R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"\u00e9t\u00e9 \"q\"","annotations":{"priority":0.5}}})"},
        UpdateCase{"tool_call",
                   R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Edit","kind":"edit","status":"pending",)"
                   R"("content":[{"type":"diff","path":"/w/a","oldText":null,"newText":"x"}],"locations":[{"path":"/w/a","line":3}],)"
                   R"("rawInput":{"z":1,"a":[1.5,-2,1e3,18446744073709551615,-9223372036854775808]}})"},
        UpdateCase{"tool_call_update",
                   R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":"ok",)"
                   R"("content":[{"type":"terminal","terminalId":"t1"}]})"},
        UpdateCase{"plan",
                   R"({"sessionUpdate":"plan","entries":[{"content":"Read","priority":"high","status":"in_progress"}]})"},
        UpdateCase{"available_commands_update",
                   R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"init","description":"d","input":{"hint":"h"}}]})"},
        UpdateCase{"current_mode_update", R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})"},
        UpdateCase{"config_option_update",
                   R"({"sessionUpdate":"config_option_update","configOptions":[{"id":"model","currentValue":"m"}]})"},
        UpdateCase{"session_info_update",
                   R"({"sessionUpdate":"session_info_update","title":"T","updatedAt":"2025-01-01T00:00:00Z"})"},
        UpdateCase{"usage_update", R"({"sessionUpdate":"usage_update","used":10,"size":200,"cost":{"amount":0.25,"currency":"USD"}})"},
        UpdateCase{"an unknown kind with members of its own", R"({"sessionUpdate":"future_kind","x":{"y":[true,false,null]}})"},
        UpdateCase{"_meta inside the update", R"({"sessionUpdate":"plan","entries":[],"_meta":{"k":"v"}})"},
        UpdateCase{"_meta and extra members of the notification", R"({"sessionUpdate":"plan","entries":[]})",
                   R"("x-later":{"b":2,"a":1},"sessionId":"s","_meta":{"quarn/agentInstanceId":"i-1"},"x-first":[1])"},
        UpdateCase{"white space kept inside, not around", " \n {\"sessionUpdate\" : \"plan\" ,\n \"entries\" : [ ] } \n"},
        UpdateCase{"a text block with escapes",
                   R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a\"b\u00e9\n","type":"t\u0065xt"}})"},
        UpdateCase{"a text block given twice, and its members twice",
                   R"({"content":{"type":"text","text":"a"},"sessionUpdate":"agent_message_chunk","content":{"text":"b","type":"text","text":"c"}})"},
        UpdateCase{"a later content that is no block",
                   R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"},"content":"x"})"},
        UpdateCase{"a block whose text is no string", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":1}})"},
        UpdateCase{"a block of another type", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"t"}})"},
        UpdateCase{"a block without type", R"({"sessionUpdate":"agent_message_chunk","content":{"text":"t"}})"},
        UpdateCase{"an empty text", R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})"},
        UpdateCase{"a content block over the budget", "{\"sessionUpdate\":\"plan\",\"content\":{\"x\":" + nested(125) + "}}"},
        UpdateCase{"a content block with a number out of range", R"({"content":{"type":"text","n":1e999}})"},
        UpdateCase{"an escaped kind", R"({"sessionUpdate":"agent\u005fmessage_chunk","content":{"type":"text","text":"x"}})"},
        UpdateCase{"the later of repeated kinds", R"({"sessionUpdate":"plan","sessionUpdate":"tool_call"})"},
        UpdateCase{"a later kind that is no string", R"({"sessionUpdate":"plan","sessionUpdate":7})"},
        UpdateCase{"a kind only further in", R"({"content":{"sessionUpdate":"plan"}})"},
        UpdateCase{"an empty kind", R"({"sessionUpdate":""})"},
        UpdateCase{"no kind", R"({})"},
        UpdateCase{"an update that is no object", R"(["plan"])"},
        UpdateCase{"a string update", R"("plan")"},
        UpdateCase{"a null update", R"(null)"},
        UpdateCase{"nesting at the budget", "{\"sessionUpdate\":\"plan\",\"x\":" + nested(125) + "}"},
        // Refused alike.
        UpdateCase{"nesting over the budget", "{\"sessionUpdate\":\"plan\",\"x\":" + nested(126) + "}"},
        UpdateCase{"nesting over the budget, update no object", nested(127)},
        UpdateCase{"a number out of range", R"({"sessionUpdate":"usage_update","used":1e400})"},
        UpdateCase{"a number out of range as the kind", R"({"sessionUpdate":-1e999})"},
        UpdateCase{"a lone surrogate", R"({"sessionUpdate":"plan","t":"\ud800"})"},
        UpdateCase{"a lone surrogate in the kind", R"({"sessionUpdate":"\udc00"})"},
        UpdateCase{"bytes that are not UTF-8", "{\"sessionUpdate\":\"pl\xff\"}"},
        UpdateCase{"a trailing comma", R"({"sessionUpdate":"plan",})"},
        UpdateCase{"a key that is no string", R"({"sessionUpdate":"plan",1:2})"},
        UpdateCase{"a missing colon", R"({"sessionUpdate" "plan"})"},
        UpdateCase{"an update given twice", R"({"sessionUpdate":"plan"},"update":{})"},
        UpdateCase{"no session", R"({"sessionUpdate":"plan"})", R"("_meta":{})"}),
    [](const testing::TestParamInfo<UpdateCase>& row) {
      std::string name;
      // gtest takes only letters, digits and underscores in a name, so "no kind" becomes no_kind.
      // The cast matters because isalnum is undefined for a negative char.
      for (const char ch : row.param.label) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(SessionUpdate, BuiltFromATreeIsThatTreeWrittenOut) {
  Json deep = Json::array();
  // 200 wraps around an empty array make 201 levels, well past the depth at which reading a
  // notification refuses. An update built from a tree is not held to that limit, and tree() must
  // still give it back whole.
  for (int i = 0; i < 200; ++i) deep = Json::array({deep});
  // Besides plain objects the trees cover a kind whose quote is escaped in the text and decoded by
  // kind(), a kind that is a number, an array and null.
  for (const Json& tree : {Json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}},
                           Json{{"sessionUpdate", "tool_call"}, {"content", Json::array({"a"})}, {"a", deep}},
                           Json{{"sessionUpdate", "quote\"d"}, {"content", 1}},
                           Json{{"sessionUpdate", 3}}, Json::array({1, 2}), Json()}) {
    // Copy-initialization on purpose of the check: a tree must convert to a SessionUpdate
    // implicitly.
    const SessionUpdate update = tree;
    std::string written;
    base::json::write_json(tree, written);
    EXPECT_EQ(update.text(), written);
    EXPECT_EQ(update.kind(), kind_of(tree));
    EXPECT_EQ(update.tree(), tree);
    EXPECT_EQ(update.content(), update.member("content"));
    EXPECT_EQ(update.text_content(), text_content_of(tree));
  }
  // A notification never given one has the null update, as a tree member had.
  EXPECT_EQ(base::json::write_record(SessionNotification{}), base::json::write_record(TreeNotification{}));
}

TEST(SessionUpdate, MembersAreReadFromTheText) {
  const auto read = base::json::read_record<SessionNotification>(
      R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"},)"
      R"("content":{"type":"text","text":"b\nc"}}})");
  ASSERT_TRUE(read.has_value());
  const auto content = read->update.member("content");
  ASSERT_TRUE(content.has_value());
  // In this raw literal \n is a backslash and an n, because member() hands out the text as it was
  // sent. In the next check string_value() has decoded it, and there "b\nc" holds a real line
  // break.
  EXPECT_EQ(*content, R"({"type":"text","text":"b\nc"})");  // the later, as in a tree
  EXPECT_EQ(base::json::string_value(*base::json::find_member(*content, "text")), "b\nc");
  EXPECT_EQ(read->update.member("missing"), std::nullopt);
}

}  // namespace
}  // namespace acp
