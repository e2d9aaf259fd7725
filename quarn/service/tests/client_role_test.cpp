/*
 * Sends notifications to the client role as raw JSON text and checks each effect where it lands:
 * the events the host recorded, the log lines, the returned status, the session routes and the
 * open permission requests. The fixture owns these objects and shares them with the client, so a
 * test can prepare a route or request, notify, and look again. The PendingPermissions tests leave
 * the client out and await the receivers at the end to see how each request finished. The last
 * test covers plain helpers for error texts, agent types and MCP server entries.
 */
#include "quarn/service/client_role.h"

#include <algorithm>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "acp/rpc_error.h"
#include "base/blocking_pool.h"
#include "quarn/service/command_worker.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/routing.h"
#include "quarn/service/tests/log_capture.h"
#include "quarn/service/tests/test_host.h"

using namespace quarn::service;
using quarn::service::testing::RecordingHost;
using nlohmann::json;

namespace {

// GoogleTest builds a new fixture for each test, so routes, requests and events do not carry over
// between tests; they do carry over between the rows of one test's table. client_ is declared last
// because its constructor takes the other members: they are built before it and destroyed after
// it.
class ClientRoleTest : public ::testing::Test {
 protected:
  // The params go in as unparsed text, so a row can also send broken JSON or nothing at all. The
  // status comes back directly, without running io_.
  base::Status notify(const std::string& method, const std::string& params) {
    return client_.handle_ext_notification(method, acp::RawJson{params});
  }
  boost::asio::io_context io_;
  base::BlockingPool pool_{1};
  RecordingHost host_;
  std::shared_ptr<RoutingMaps> routing_ = std::make_shared<RoutingMaps>();
  PendingPermissions permissions_;
  TarvelClient client_{io_.get_executor(), pool_, host_, routing_, permissions_};
};

}  // namespace

// The rows fix how each record is read and written again. Params may be an object or an array in
// field order, and "_meta" is dropped. An absent exitCode or signal is written as null, while an
// absent timestamp or replace is left out. The model proxy event is sent without its "event"
// wrapper and without its null error, and its headers stay a list of pairs, so the name "a" may
// occur twice. 4294967295, the largest unsigned 32-bit value, must pass as an exit code.
TEST_F(ClientRoleTest, ExtensionNotificationsBecomeTheirEvents) {
  struct Case {
    const char* method;
    const char* params;
    const char* event;    // nullptr: no event
    const char* payload;  // the event's payload
  };
  const Case cases[] = {
      {"_quarn/terminal_output", R"({"terminalId":"t1","chunk":"ls\n","isIncremental":true,"_meta":{}})",
       "terminal-output", R"({"terminalId":"t1","chunk":"ls\n","isIncremental":true})"},
      {"_quarn/terminal_output", R"(["t1","x",true,null])", "terminal-output",
       R"({"terminalId":"t1","chunk":"x","isIncremental":true})"},
      {"_quarn/terminal_output", R"({"terminalId":"t1","chunk":"new","isIncremental":true,"replace":true})",
       "terminal-output", R"({"terminalId":"t1","chunk":"new","isIncremental":true,"replace":true})"},
      {"_quarn/terminal_exit", R"({"terminalId":"t2"})", "terminal-exit",
       R"({"terminalId":"t2","exitCode":null,"signal":null})"},
      {"_quarn/terminal_exit", R"({"terminalId":"t2","exitCode":4294967295,"timestamp":5})", "terminal-exit",
       R"({"terminalId":"t2","exitCode":4294967295,"signal":null,"timestamp":5})"},
      {"_quarn/model_proxy_event",
       R"({"event":{"type":"response","id":3,"status":200,"headers":[["a","b"],["a","c"]],"error":null},"_meta":{"x":1}})",
       "model-proxy-event", R"({"type":"response","id":3,"status":200,"headers":[["a","b"],["a","c"]]})"},
      {"quarn/claude_session_init", R"({"sessionId":"s","claudeSessionId":"c"})", "claude-session-init",
       R"({"sessionId":"s","claudeSessionId":"c"})"},
      {"quarn/agent_instance_update", R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit","exitCode":137}})",
       "agent-instance-update", R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit","exitCode":137}})"},
      {"quarn/agent_instance_update", R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit"},"_meta":{}})",
       "agent-instance-update", R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit","exitCode":null}})"},
  };
  for (const auto& c : cases) {
    // The host keeps its events across rows; without this the count of 1 below would fail from the
    // second row on.
    host_.events.clear();
    ASSERT_TRUE(notify(c.method, c.params).has_value()) << c.method << " " << c.params;
    // Must be an ASSERT: with no event recorded, reading events[0] below would be undefined
    // behaviour.
    ASSERT_EQ(host_.events.size(), 1u) << c.params;
    EXPECT_EQ(host_.events[0].first, c.event);
    // Compared as parsed JSON, so the order of keys in the sent payload does not matter.
    EXPECT_EQ(host_.events[0].second, json::parse(c.payload)) << c.params;
  }
}

// Each emit of a terminal or model-proxy event is announced by a debug line with the record's
// debug form, before the line that says it was emitted.
TEST_F(ClientRoleTest, EachEmitIsAnnouncedWithTheRecordsDebugForm) {
  struct Case {
    const char* method;
    const char* params;
    std::string announced;
  };
  // Present optional fields read Some(...), absent ones None, and an absent replace reads false.
  // Texts are quoted and escaped: the chunk's line break appears as a backslash and an n, so the
  // record stays on one log line.
  const Case cases[] = {
      {"_quarn/terminal_output", R"({"terminalId":"t1","chunk":"ls \"a\"\n","isIncremental":true,"timestamp":7})",
       R"([QUARN] 🚀 About to emit 'terminal-output' event: TerminalOutputEvent { terminal_id: "t1", chunk: "ls \"a\"\n", )"
       R"(is_incremental: true, timestamp: Some(7), replace: false })"},
      {"_quarn/terminal_exit", R"({"terminalId":"t2","signal":"9"})",
       R"([QUARN] 🚀 About to emit 'terminal-exit' event: TerminalExitEvent { terminal_id: "t2", exit_code: None, )"
       R"(signal: Some("9"), timestamp: None })"},
      {"_quarn/model_proxy_event",
       R"({"event":{"type":"response","id":3,"status":200,"headers":[["a","b"],["x-api-key","[masked]"]]}})",
       R"([QUARN] 🚀 About to emit 'model-proxy-event' event: ModelProxyEvent { event_type: "response", id: 3, )"
       R"(method: None, path: None, status: Some(200), headers: Some([("a", "b"), ("x-api-key", "[masked]")]), )"
       R"(error: None })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // A new capture per row, set up before the notification, so that the search below cannot find
    // a line of an earlier row.
    quarn::service::testing::LogCapture log;
    ASSERT_TRUE(notify(c.method, c.params).has_value());
    const auto lines = log.lines();
    // The whole line must match, level and target included; the later line is found by a part of
    // its text, since its full wording is not at issue here.
    const auto announced = std::find(lines.begin(), lines.end(), "DEBUG tarvel_lib::service " + c.announced);
    ASSERT_NE(announced, lines.end()) << ::testing::PrintToString(lines);
    const auto emitted = std::find_if(lines.begin(), lines.end(),
                                      [](const std::string& l) { return l.find("emitted successfully") != std::string::npos; });
    ASSERT_NE(emitted, lines.end());
    // Both iterators point into the same vector, so the smaller one is the earlier line. The two
    // ASSERTs before make sure that neither is end().
    EXPECT_LT(announced, emitted);
  }
}

TEST_F(ClientRoleTest, UnreadableParamsAreInvalidParamsWithoutEvent) {
  // Each row breaks one rule: a required field is absent, text follows the closing brace, an exit
  // code is negative or a fraction, the "event" wrapper is absent, or headers are an object
  // instead of a list of pairs. The three-item array fails although the object form may omit the
  // timestamp: by position, the fourth item must be there, if only as null.
  const std::pair<const char*, const char*> cases[] = {
      {"_quarn/terminal_output", R"({"terminalId":"t","chunk":"x"})"},  // no isIncremental
      {"_quarn/terminal_output", R"(["t","x",true])"},                   // array too short
      {"_quarn/terminal_output", R"({"terminalId":"t","chunk":"x","isIncremental":true} x)"},
      {"_quarn/terminal_exit", R"({"terminalId":"t","exitCode":-1})"},
      {"_quarn/terminal_exit", R"({"terminalId":"t","exitCode":1.5})"},
      {"_quarn/model_proxy_event", R"({"_meta":{}})"},
      {"_quarn/model_proxy_event", R"({"event":{"type":"request","id":1,"headers":{"a":"b"}}})"},
      {"quarn/claude_session_init", R"({"sessionId":"s"})"},
  };
  for (const auto& [method, params] : cases) {
    host_.events.clear();
    auto r = notify(method, params);
    ASSERT_FALSE(r.has_value()) << params;
    EXPECT_EQ(r.error().code, acp::kInvalidParams) << params;
    EXPECT_TRUE(host_.events.empty()) << params;
  }
  // The missing field is named.
  auto r = notify("_quarn/terminal_output", R"({"terminalId":"t","chunk":"x"})");
  // These params are also the first row above, whose ASSERT has shown that they fail, so r holds
  // an error here.
  EXPECT_NE(r.error().data.find("isIncremental"), std::string::npos) << r.error().data;
}

TEST_F(ClientRoleTest, ParseFailuresLogTheirExactTexts) {
  struct Case {
    const char* method;
    const char* params;
    const char* first_line;  // before the reader's message
    bool raw_line;           // followed by the line with the raw params
    const char* named;       // what the reader's message names
  };
  // The two terminal notifications log a second line with the raw params; the other two log just
  // the reader's message.
  const Case cases[] = {
      {"_quarn/terminal_output", R"({"terminalId":"t","chunk":"x"})",
       "[QUARN] ❌ Failed to parse terminal_output notification params: ", true, "isIncremental"},
      {"_quarn/terminal_exit", R"({"terminalId":"t","exitCode":-1})",
       "[QUARN] ❌ Failed to parse terminal_exit notification params: ", true, "-1"},
      {"_quarn/model_proxy_event", R"({"_meta":{}})", "[QUARN] Failed to parse model_proxy_event notification: ", false,
       "event"},
      {"quarn/claude_session_init", R"({"sessionId":"s"})",
       "[QUARN] ❌ Failed to parse claude_session_init notification: ", false, "claudeSessionId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    quarn::service::testing::LogCapture log;
    auto r = notify(c.method, c.params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, acp::kInvalidParams);
    EXPECT_EQ(r.error().message, "Invalid params");
    // The data is the reader's message as a JSON string; the log line carries the same message.
    const auto reader = nlohmann::json::parse(r.error().data, nullptr, false);
    // The parse above returns a discarded value instead of throwing when the data is no JSON. That
    // value is no string either, so the test stops here and prints the data.
    ASSERT_TRUE(reader.is_string()) << r.error().data;
    const std::string message = reader.get<std::string>();
    EXPECT_NE(message.find(c.named), std::string::npos) << message;
    // The expected line is built from the message in the reply. This ties log and reply together
    // without fixing the reader's wording, of which only the part in `named` is checked.
    std::vector<std::string> expected{std::string("ERROR tarvel_lib::service ") + c.first_line + message};
    if (c.raw_line) expected.push_back(std::string("ERROR tarvel_lib::service [QUARN] Raw params that failed to parse: ") + c.params);
    std::vector<std::string> errors;
    for (const auto& line : log.lines())
      if (line.starts_with("ERROR ")) errors.push_back(line);
    // Comparing the full list also catches an extra error line or a wrong order, which a search
    // for single lines would miss.
    EXPECT_EQ(errors, expected);
    EXPECT_TRUE(host_.events.empty());
  }
}

// Method names must match whole: the two unknown ones differ from known ones just by the leading
// underscore, one lacking it and one having it too many. They still return success.
TEST_F(ClientRoleTest, UnknownNotificationsAreDroppedAndAnExitEndsTheInstancesRoutes) {
  routing_->record_session("s1", SessionRoute{"claude-code", "claude-code", "inst-1", "/w"});
  const char* exit_params = R"({"agentInstanceId":"inst-1","update":{"agentInstanceUpdate":"exit","exitCode":1}})";
  for (const char* method : {"quarn/terminal_output", "_quarn/claude_session_init"}) {
    EXPECT_TRUE(notify(method, exit_params).has_value());
  }
  EXPECT_TRUE(host_.events.empty());
  // The ignored notifications carried the exit params of inst-1, so an unchanged route shows that
  // the method name, not the content, decides.
  EXPECT_EQ(routing_->session("s1")->instance_id, "inst-1");
  // The exit is told to the page, and the instance's routes end.
  EXPECT_TRUE(notify("quarn/agent_instance_update", exit_params).has_value());
  ASSERT_EQ(host_.events.size(), 1u);
  EXPECT_EQ(host_.events[0].first, "agent-instance-update");
  // The route is kept and just loses its instance: agent_id must still be readable for updates
  // that arrive late.
  EXPECT_EQ(routing_->session("s1")->instance_id, "");
  EXPECT_EQ(routing_->session("s1")->agent_id, "claude-code");
}

// "quarn/agent_instance_update" with any params gives a warning, a debug line and
// success. Of params that cannot be read whole, the instance id, where it can be read as a text,
// still ends that instance's routes and its open permission requests; the page gets no event.
TEST_F(ClientRoleTest, AnUnreadableInstanceUpdateSucceedsAndEndsTheInstanceItNames) {
  struct Case {
    const char* what;
    const char* params;
    bool ends;  // the routes and requests of "inst-1" end
  };
  // A row ends something only if the JSON parses, the id is a text, and it is "inst-1". The array
  // row passes because its first item is the id. The "no JSON" row contains the id but breaks off
  // after the comma, so nothing is read from it. The "inst-2" row has a readable id, but it must
  // not touch another instance's route or request.
  const Case cases[] = {
      {"no instance id", R"({"update":{"agentInstanceUpdate":"exit","exitCode":1}})", false},
      {"no update", R"({"agentInstanceId":"inst-1"})", true},
      {"an exit code that is no integer",
       R"({"agentInstanceId":"inst-1","update":{"agentInstanceUpdate":"exit","exitCode":1.5}})", true},
      {"the array form, too short", R"(["inst-1"])", true},
      {"an instance id that is no text", R"({"agentInstanceId":7,"update":{"agentInstanceUpdate":"exit"}})", false},
      {"another instance's", R"({"agentInstanceId":"inst-2"})", false},
      {"no JSON", R"({"agentInstanceId":"inst-1",)", false},
      {"no params", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Recording replaces the route, so a row starts with "inst-1" again even if the row before
    // cleared it.
    routing_->record_session("s1", SessionRoute{"claude-code", "claude-code", "inst-1", "/w"});
    auto [tx, rx] = base::OneShot<std::string>::create(io_.get_executor());
    // The key is the same in each row, so a request left waiting by the row before is replaced,
    // not added to; the size of 1 checked below depends on that. rx stays in scope for the whole
    // row, so the request has a living receiver.
    permissions_.insert("inst-1", "s1", "tc", {"allow"}, std::move(tx));
    host_.events.clear();
    std::vector<std::string> warnings, debug;
    {
      // The capture lives only in this inner block; the lines needed later are copied into the
      // vectors outside it.
      quarn::service::testing::LogCapture log;
      EXPECT_TRUE(notify("quarn/agent_instance_update", c.params).has_value());
      for (const auto& line : log.lines()) {
        if (line.starts_with("WARN ")) warnings.push_back(line);
        if (line.starts_with("DEBUG ")) debug.push_back(line);
        EXPECT_FALSE(line.starts_with("ERROR ")) << line;
      }
    }
    EXPECT_TRUE(host_.events.empty());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("WARN tarvel_lib::service [QUARN] ⚠️ Unreadable agent_instance_update "
                                        "notification (instance "))
        << warnings[0];
    // The params are logged exactly as they came. For the row without params the line ends right
    // after "params: ".
    EXPECT_EQ(debug, std::vector<std::string>{std::string("DEBUG tarvel_lib::service [QUARN] agent_instance_update "
                                                          "params: ") + c.params});
    EXPECT_EQ(routing_->session("s1")->instance_id, c.ends ? "" : "inst-1");
    EXPECT_EQ(permissions_.size(), c.ends ? 0u : 1u);
  }
}

TEST(PendingPermissionsTest, LaterRequestWithTheSameKeyCancelsTheEarlier) {
  boost::asio::io_context io;
  PendingPermissions pending;
  auto [tx1, rx1] = base::OneShot<std::string>::create(io.get_executor());
  auto [tx2, rx2] = base::OneShot<std::string>::create(io.get_executor());
  pending.insert("i", "s", "tc", {"allow"}, std::move(tx1));
  pending.insert("i", "s", "tc", {"allow"}, std::move(tx2));
  EXPECT_EQ(pending.size(), 1u);
  // The answer names session and tool call but no instance. It must reach the second request, the
  // one still stored.
  ASSERT_TRUE(pending.respond("s", "tc", "allow").has_value());
  // Both receivers are awaited only after their requests have ended, so this also shows that an
  // outcome is kept until someone asks for it.
  auto first = quarn::service::testing::run_to_end(io, rx1.receive());
  auto second = quarn::service::testing::run_to_end(io, rx2.receive());
  EXPECT_FALSE(first.has_value());  // ended without an answer: "cancelled" for the agent
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "allow");
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingPermissionsTest, APromptsEndCancelsOnlyTheRequestsNoRunningPromptCouldHaveAsked) {
  // Steps on the prompts A and B of session "s" (and C of session "t"), and the request of tool
  // call "tc" asked at some point; whether the request still waits after the last step.
  struct Case {
    const char* name;
    std::vector<std::string> steps;  // "start X", "end X", "ask" (the request of session "s")
    bool waiting;
  };
  // The rows pin down one rule: a request belongs to the prompts of its session that were running
  // when it was asked, and ends with the last of them. With A and B running, "end B" leaves A, so
  // it waits; "end A" then leaves none, so it ends. A sibling started later does not count, nor
  // does a prompt of session "t". A request asked while no prompt ran has none to end with and
  // keeps waiting.
  const Case cases[] = {
      {"asked while A ran, A ends", {"start A", "ask", "end A"}, false},
      {"asked while A ran, a later sibling B ends", {"start A", "ask", "start B", "end B"}, true},
      {"asked while A and B ran, B ends", {"start A", "start B", "ask", "end B"}, true},
      {"asked while A and B ran, both end", {"start A", "start B", "ask", "end B", "end A"}, false},
      {"a prompt of another session ends", {"start A", "start C", "ask", "end C"}, true},
      {"asked while no prompt ran, a prompt ends", {"ask", "start A", "end A"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    PendingPermissions pending;
    // prompt_started returns a number that prompt_ended takes back; this map lets the steps use
    // the letters instead.
    std::map<std::string, std::uint64_t> turns;
    std::optional<base::OneShot<std::string>::Receiver> answer;
    for (const auto& step : c.steps) {
      if (step == "ask") {
        auto [tx, rx] = base::OneShot<std::string>::create(io.get_executor());
        pending.insert("i", "s", "tc", {"allow"}, std::move(tx));
        // The receiver is moved out of the step's block. If it died there, respond below would
        // report a dropped receiver instead of reaching the request.
        answer.emplace(std::move(rx));
      } else if (step.starts_with("start ")) {
        const auto name = step.substr(6);
        turns[name] = pending.prompt_started(name == "C" ? "t" : "s");
      } else {
        // 4 is the length of "end ", as 6 is that of "start " above. at() throws if a row ends a
        // prompt it never started.
        pending.prompt_ended(turns.at(step.substr(4)));
      }
    }
    ASSERT_TRUE(answer.has_value());
    // The size is read before respond, because answering removes the request.
    EXPECT_EQ(pending.size(), c.waiting ? 1u : 0u);
    EXPECT_EQ(pending.respond("s", "tc", "allow").has_value(), c.waiting);
    auto got = quarn::service::testing::run_to_end(io, answer->receive());
    EXPECT_EQ(got.has_value(), c.waiting);  // a request that ended reads "cancelled" for the agent
  }
}

TEST(PendingPermissionsTest, ADroppedWaiterIsReportedAndRemoved) {
  boost::asio::io_context io;
  PendingPermissions pending;
  {
    // rx is destroyed at the end of this block while the sender lives on in the stored request,
    // which leaves nobody to take the answer.
    auto [tx, rx] = base::OneShot<std::string>::create(io.get_executor());
    pending.insert("i", "s", "tc", {"a"}, std::move(tx));
  }
  auto r = pending.respond("s", "tc", "a");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Permission request receiver was dropped");
  // The failed answer must still remove the entry; otherwise a request that can no longer be
  // answered would stay in the list.
  EXPECT_EQ(pending.size(), 0u);
}

TEST(CommandHelpers, ErrorTextsAgentTypesAndMcpServers) {
  // The third argument is JSON text, so the quotation marks belong to the data and appear in the
  // result after the message and a colon.
  EXPECT_EQ(error_text(base::Error(-32603, "Internal error", R"("server shut down unexpectedly")")),
            "Internal error: \"server shut down unexpectedly\"");
  // With an empty message the code takes its place, and an object is printed over several lines
  // with an indent of two.
  EXPECT_EQ(error_text(base::Error(-32000, "", R"({"a":1})")), "-32000: {\n  \"a\": 1\n}");
  EXPECT_EQ(error_text(base::Error("plain")), "plain");

  // "claude-codex" shows that "claude" is tested before "codex", "Claude" that case matters, and
  // "opencode" that "code" alone is not enough.
  const std::pair<const char*, const char*> types[] = {{"claude-code", "claude-code"}, {"claude-codex", "claude-code"},
                                                       {"gemini-cli", "gemini-cli"},   {"codex", "codex"},
                                                       {"Claude", "custom"},           {"opencode", "custom"}};
  for (const auto& [id, type] : types) EXPECT_EQ(agent_type_for(id), type) << id;

  const json stdio{{"name", "a"}, {"command", "c"}, {"args", json::array({"x"})}, {"env", json::array()}};
  const json http{{"type", "http"}, {"name", "h"}, {"url", "http://x"}, {"headers", json::array()}};
  // The first two are complete: one with a command and no type, one of type "http" with a url. The
  // other four each fail in their own way: no command, no url, the type "ws", and a value that is
  // no object.
  const std::vector<json> servers{stdio,
                                  http,
                                  json{{"name", "no-command"}, {"args", json::array()}, {"env", json::array()}},
                                  json{{"type", "sse"}, {"name", "no-url"}, {"headers", json::array()}},
                                  json{{"type", "ws"}, {"name", "w"}, {"url", "x"}, {"headers", json::array()}},
                                  json("not an object")};
  std::size_t dropped = 0;
  // The kept entries must come back unchanged and in their order; 2 kept and 4 dropped account for
  // the 6 given.
  EXPECT_EQ(valid_mcp_servers(servers, &dropped), (std::vector<json>{stdio, http}));
  EXPECT_EQ(dropped, 4u);
}
