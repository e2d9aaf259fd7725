/*
 * Checks how the extension records are read from JSON text and written back, down to error wording
 * and output bytes. Reading goes through read_record, which takes a record either as an object or
 * as an array with the fields in order; writing goes through write_record on structs filled in by
 * hand. The failure and write tables compute their results while the table is being built, so the
 * loops after them only compare and name the case that differs.
 */
#include "acp-ext/ext_records.h"

#include <gtest/gtest.h>

namespace acp_ext {
namespace {

using base::json::read_record;
using base::json::write_record;
using nlohmann::json;

// Flattens a read into a string so that failures fit in a table. A read that succeeds against
// expectation gives "<read>", which contains none of the expected fragments, so its case fails
// with a readable message instead of touching an error that isn't there.
template <class R>
std::string read_error(std::string_view text) {
  auto r = read_record<R>(text);
  return r ? std::string("<read>") : r.error().message;
}

TEST(ExtRecordsRead, GetSessionModesRequest) {
  // The unknown member `other` is skipped whole, nested array and null included, and isn't
  // collected into meta, which stays empty.
  auto r = read_record<GetSessionModesRequest>(R"({"sessionId":"s1","other":{"a":[1,{"b":null}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->session_id, "s1");
  EXPECT_FALSE(r->meta.has_value());
  // Array form of the same record: the session id comes first and the meta object second, without
  // any member names.
  auto positional = read_record<GetSessionModesRequest>(R"(["s2", {"k": 1}])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->meta, json::parse(R"({"k":1})"));
}

TEST(ExtRecordsRead, Failures) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected_part;
  };
  // Errors are matched by fragment, not as whole texts. A short array is reported with the
  // record's full element count: ["p"] gives one of three fields and the error says "3 elements",
  // while [] against a record of one field uses the singular "1 element". One element too many is
  // an error as well.
  const Case cases[] = {
      {"duplicate", read_error<GetSessionModesRequest>(R"({"sessionId":"a","sessionId":"b"})"), "duplicate field"},
      {"missing", read_error<GetSessionModesRequest>(R"({})"), "missing field `sessionId`"},
      {"null required", read_error<GetSessionModesRequest>(R"({"sessionId":null})"), "invalid type"},
      {"not a struct", read_error<GetSessionModesRequest>(R"("s")"), "struct GetSessionModesRequest"},
      {"trailing", read_error<GetSessionModesRequest>(R"({"sessionId":"a"} x)"), "trailing characters"},
      {"not json", read_error<ListAgentsRequest>(R"({"_meta":)"), "line 1"},
      {"short array", read_error<ListSessionsForProjectRequest>(R"(["p"])"),
       "struct ListSessionsForProjectRequest with 3 elements"},
      {"one-element word", read_error<ListAgentsRequest>(R"([])"), "struct ListAgentsRequest with 1 element"},
      {"long array", read_error<ListAgentsRequest>(R"([null, 1])"), "trailing"},
      {"models null", read_error<SetProxyModelRequest>(R"({"schema":"openai","url":"u","models":null})"), "invalid type"},
      {"models not strings", read_error<SetProxyModelRequest>(R"({"schema":"openai","url":"u","models":{"*":1}})"),
       "invalid type"},
      {"url null", read_error<SetProxyModelRequest>(R"({"schema":"openai","url":null})"), "invalid type"},
      {"request without methodId",
       read_error<SetAuthenticateMethodRequest>(R"({"agentInstanceId":"i","request":{}})"), "missing field `methodId`"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(c.error.find(c.expected_part), std::string::npos) << c.name << ": " << c.error;
  }
}

TEST(ExtRecordsRead, NullsAndDefaults) {
  // For an optional field an explicit null means the same as leaving the member out. A required
  // field differs: null there is an invalid type, as the Failures table shows.
  EXPECT_FALSE(read_record<ListAgentsRequest>(R"({"_meta":null})")->meta.has_value());
  EXPECT_FALSE(read_record<ListAgentsRequest>(R"({})")->meta.has_value());

  // In the array form the nulls hold places. They can't be dropped here, since ["p"] alone is
  // rejected as too short for this record.
  auto listing = read_record<ListSessionsForProjectRequest>(R"(["/p", null, null])");
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->project_path, "/p");
  EXPECT_FALSE(listing->agent_type.has_value());
  EXPECT_FALSE(listing->meta.has_value());

  // Two kinds of leniency meet here: apiKey is optional and accepts null, whereas models may only
  // be left out, which gives an empty map. An explicit null for models is an error.
  auto proxy = read_record<SetProxyModelRequest>(R"({"schema":"openai","url":"http://x","apiKey":null})");
  ASSERT_TRUE(proxy.has_value());
  EXPECT_TRUE(proxy->models.empty());
  EXPECT_FALSE(proxy->api_key.has_value());
  // A repeated key inside the models map isn't an error and the later value wins, so "*" ends up
  // as "b". A repeated field of a record, such as sessionId above, is rejected.
  auto twice = read_record<SetProxyModelRequest>(R"({"schema":"s","url":"u","models":{"*":"a","*":"b"}})");
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->models.at("*"), "b");
  // In this record's array form the meta object comes first. Four elements are enough, because
  // models then falls back to its empty map instead of making the array too short.
  auto positional = read_record<SetProxyModelRequest>(R"([{"quarn/agentInstanceId":"i"}, "anthropic", "u", "k"])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  EXPECT_EQ(positional->api_key, "k");
  EXPECT_TRUE(positional->models.empty());

  auto init = read_record<ClaudeSessionInitNotification>(R"({"sessionId":"s","claudeSessionId":"c"})");
  ASSERT_TRUE(init.has_value());
  // The expression is true as soon as one of the three is set, so a single check covers them all.
  EXPECT_FALSE(init->cwd || init->model || init->claude_code_version);

  // The unknown member `extra` sits inside the nested request and is ignored there just as it
  // would be at the top level.
  auto auth = read_record<SetAuthenticateMethodRequest>(
      R"({"agentInstanceId":"i","request":{"methodId":"oauth","extra":1},"_meta":{"x":1}})");
  ASSERT_TRUE(auth.has_value());
  EXPECT_EQ(auth->request.method_id, "oauth");
}

TEST(ExtRecordsRead, DestroyInstanceParams) {
  // The id must be a direct member of the params. The second read puts the same key under _meta
  // and has to fail.
  auto id = read_destroy_instance_params(R"({"quarn/agentInstanceId":"0123456789abcdef0123456789abcdef"})");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->agent_instance_id, std::string_view("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(read_destroy_instance_params(R"({"_meta":{"quarn/agentInstanceId":"x"}})").has_value());
}

TEST(ExtRecordsWrite, Table) {
  // Each entry fills in the details of its own kind and leaves the other nullopt, which must
  // vanish from the output rather than appear as null. The env pairs are written as two-element
  // arrays, ["CI","true"], not as object members.
  AgentListEntry custom{.id = "codex",
                        .kind = AgentKind::CustomAgent,
                        .custom = CustomAgentInfo{"/bin/codex-acp", {}, {{"CI", "true"}}},
                        .node_package = std::nullopt};
  AgentListEntry node{.id = "claude-code",
                      .kind = AgentKind::NodePackageAgent,
                      .custom = std::nullopt,
                      .node_package = NodePackageAgentInfo{"@zed-industries/claude-code-acp", "dist/index.js", {"a"}, {}}};
  // message_count is left unset on purpose of the comparison: it is still written, as 0, while the
  // unset session_id and estimated_cost are omitted. The `full` copy sets those two, and they must
  // land in their fixed places, on either side of message_count.
  SessionListEntry bare;
  bare.file_path = "/h/s.jsonl";
  bare.file_name = "s.jsonl";
  bare.file_size = 12;
  bare.last_modified = "1700000000";
  bare.agent_type = "codex";
  bare.tags = {"codex"};
  SessionListEntry full = bare;
  full.estimated_cost = 0.5;
  full.session_id = "abc";
  struct Case {
    const char* name;
    std::string written;
    std::string expected;
  };
  // The texts are compared byte for byte, so member order and the lack of spaces count. RawJson
  // goes out exactly as given, with currentModeId still ahead of availableModes, whereas a parsed
  // json value comes out with sorted keys: {"b":1,"a":2} is written as {"a":2,"b":1}. Empty
  // optionals are omitted, but the fixed ok response does spell out a null _meta.
  const Case cases[] = {
      {"custom entry", write_record(custom),
       R"({"id":"codex","kind":"custom_agent","custom":{"command":"/bin/codex-acp","args":[],"env":[["CI","true"]]}})"},
      {"node entry", write_record(node),
       R"({"id":"claude-code","kind":"node_package_agent","nodePackage":{"package":"@zed-industries/claude-code-acp","entrypoint":"dist/index.js","args":["a"],"env":[]}})"},
      {"empty agent list", write_record(ListAgentsResponse{}), R"({"agents":[]})"},
      {"modes absent", write_record(GetSessionModesResponse{}), "{}"},
      {"modes present", write_record(GetSessionModesResponse{base::json::RawJson{R"({"currentModeId":"a","availableModes":[]})"}, std::nullopt}),
       R"({"modes":{"currentModeId":"a","availableModes":[]}})"},
      {"proxy response", write_record(SetProxyModelResponse{}), "{}"},
      {"remove failure", write_record(RemoveSessionResponse{}), R"({"success":false})"},
      {"remove success", write_record(RemoveSessionResponse{true, "c1", json::parse(R"({"k":1})")}),
       R"({"success":true,"claudeSessionId":"c1","_meta":{"k":1}})"},
      {"agent info", write_record(GetAgentInfoResponse{"i", base::json::RawJson{R"({"loadSession":true})"}, {base::json::RawJson{R"({"id":"m"})"}}, std::nullopt}),
       R"({"agentInstanceId":"i","agentCapabilities":{"loadSession":true},"authMethods":[{"id":"m"}]})"},
      {"bare session entry", write_record(bare),
       R"({"file_path":"/h/s.jsonl","file_name":"s.jsonl","file_size":12,"last_modified":"1700000000","agent_type":"codex","message_count":0,"tags":["codex"]})"},
      {"session entry with options", write_record(full),
       R"({"file_path":"/h/s.jsonl","file_name":"s.jsonl","file_size":12,"last_modified":"1700000000","agent_type":"codex","session_id":"abc","message_count":0,"estimated_cost":0.5,"tags":["codex"]})"},
      {"history", write_record(SessionHistoryResponse{{json::parse(R"({"b":1,"a":2})")}, std::nullopt}),
       R"({"messages":[{"a":2,"b":1}]})"},
      {"ok", ok_response_text(), R"({"_meta":null,"ok":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.written, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace acp_ext
