// The agent service end to end through a real process and pipes: service commands out, the
// scripted sidecar's answers, requests and updates back through the client role.
#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "quarn/backup/backup_store.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/tests/log_capture.h"
#include "tests/service/service_test_support.h"

namespace fs = std::filesystem;
using namespace quarn::service;
using namespace quarn::service::testing;
using nlohmann::json;

namespace {

class RecordingTracker : public ToolCallTracker {
 public:
  void cache_tool_call(std::string id, std::string kind, std::vector<ToolCallLocation> locations,
                       std::string session) override {
    std::lock_guard lock(mutex);
    cached.push_back({std::move(id), std::move(kind), std::move(locations), std::move(session)});
  }
  boost::asio::awaitable<base::Status> process_tool_call_update(std::string, std::string) override {
    co_return base::Status{};
  }
  struct Entry {
    std::string id, kind;
    std::vector<ToolCallLocation> locations;
    std::string session;
  };
  std::mutex mutex;
  std::vector<Entry> cached;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ServiceRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->tracker = tracker_;
    ServiceOptions options;
    options.sidecar = QUARN_SCRIPTED_SIDECAR;
    options.bundled_agents_target = home_.dir / "bundled-agents";
    options.extra_env = {{"QUARN_SCRIPTED_TRAFFIC", traffic_.string()}};
    auto service = QuarnService::create(host_, options);
    ASSERT_TRUE(service.has_value());
    service_ = *service;
  }

  // The params of the last message of `method` that reached the sidecar, as on the wire; null
  // when none did.
  json last_sent(const std::string& method) {
    std::ifstream in(traffic_, std::ios::binary);
    json last;
    for (std::string line; std::getline(in, line);) {
      const auto message = json::parse(line, nullptr, false);
      if (message.is_object() && message.value("method", "") == method) last = message.value("params", json());
    }
    return last;
  }
  void TearDown() override {
    const auto pid = service_->sidecar_pid();
    service_->shutdown();
    if (pid) {
      EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
    }
  }

  // The texts of the message chunks the scripted sidecar reported for a session.
  std::vector<std::string> reports(const std::string& session) {
    std::vector<std::string> out;
    for (const auto& p : host_->payloads("agent-session-update")) {
      const auto& r = p["response"];
      if (r["sessionId"] == session && r["update"]["sessionUpdate"] == "agent_message_chunk") {
        out.push_back(r["update"]["content"]["text"].get<std::string>());
      }
    }
    return out;
  }
  bool reported(const std::string& session, const std::string& text) {
    return eventually([&] {
      const auto all = reports(session);
      return std::find(all.begin(), all.end(), text) != all.end();
    });
  }

  std::string new_session(const std::string& agent, const std::string& instance, const std::string& cwd,
                          std::vector<json> servers = {}) {
    auto r = call(*service_, NewSession{.agent_instance_id = instance, .agent_id = agent, .project_path = cwd,
                                        .mcp_servers = std::move(servers), .env = std::nullopt, .reply = {}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    last_new_session_ = r ? r->meta.value_or(json()) : json();
    return r ? r->session_id : "";
  }
  Done prompt(const std::string& session, const std::string& script) {
    auto r = call(*service_, Prompt{.agent_instance_id = "inst-a", .session_id = session,
                                    .prompt = {json{{"type", "text"}, {"text", script}}}, .reply = {}});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return Done{};
  }

  TempHome home_;
  fs::path traffic_ = home_.dir / "sidecar-traffic.jsonl";
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<RecordingTracker> tracker_ = std::make_shared<RecordingTracker>();
  std::shared_ptr<QuarnService> service_;
  json last_new_session_;
};

}  // namespace

TEST_F(ServiceRoundTrip, InitializeSendsTheClientsCapabilitiesAndNeedsTheInstanceId) {
  auto ok = call(*service_, InitializeAgent{.agent_id = "claude-code", .reply = {}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  ASSERT_TRUE(ok->meta.has_value());
  EXPECT_EQ((*ok->meta)["quarn/agentInstanceId"], "inst-claude-code");
  const auto& sent = (*ok->meta)["echo"];
  EXPECT_EQ(sent, json::parse(R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,
      "writeTextFile":false},"terminal":true},"_meta":{"quarn/agentId":"claude-code","quarn/useFileWatcher":true}})"));

  struct Case {
    const char* agent;
    const char* error;
  };
  for (const Case c : {Case{"no-meta", "missing meta"}, Case{"number-id", "missing quarn/agentInstanceId"}}) {
    auto r = call(*service_, InitializeAgent{.agent_id = c.agent, .reply = {}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
  }
}

// The instance commands as the sidecar receives them, and the texts of its refusals: the message,
// or the numeric code when the message is empty, then ": " and the data as indented JSON when
// there is data. The authentication method is set on the instance the command names.
TEST_F(ServiceRoundTrip, InstanceCommandsReachTheSidecarAsTheirRequestsAndItsRefusalsAsTheirTexts) {
  const json models = json::array({"m1"});
  struct Case {
    const char* name;
    std::function<std::string()> call;  // "ok", the reply as JSON text, or the error text
    const char* method;                 // the message the sidecar received
    json params;
    std::string outcome;
  };
  const auto text = [](const auto& r) { return r ? std::string("ok") : r.error().message; };
  const std::vector<Case> cases = {
      {"an empty API key is still sent",
       [&] {
         return text(call(*service_, SetProxyModel{.agent_instance_id = "i", .schema = "openai", .url = "http://h/v1",
                                                   .api_key = "", .models = models, .reply = {}}));
       },
       "_quarn/set_proxy_model",
       {{"schema", "openai"}, {"url", "http://h/v1"}, {"models", models}, {"apiKey", ""},
        {"_meta", {{"quarn/agentInstanceId", "i"}}}},
       "ok"},
      {"no API key, models null",
       [&] {
         return text(call(*service_, SetProxyModel{.agent_instance_id = "i", .schema = "anthropic", .url = "",
                                                   .api_key = std::nullopt, .models = nullptr, .reply = {}}));
       },
       "_quarn/set_proxy_model",
       {{"schema", "anthropic"}, {"url", ""}, {"models", nullptr}, {"_meta", {{"quarn/agentInstanceId", "i"}}}},
       "ok"},
      {"the method is set on the named instance",
       [&] {
         return text(call(*service_, SetAuthenticateMethod{.agent_instance_id = "inst-b", .method_id = "m", .reply = {}}));
       },
       "_quarn/set_authenticate_method",
       {{"agentInstanceId", "inst-b"}, {"request", {{"methodId", "m"}, {"_meta", {{"quarn/agentInstanceId", "inst-b"}}}}}},
       "ok"},
      {"authenticate",
       [&] { return text(call(*service_, Authenticate{.agent_instance_id = "i", .method_id = "oauth", .reply = {}})); },
       "_quarn/authenticate", {{"agentInstanceId", "i"}, {"methodId", "oauth"}}, "ok"},
      {"agent info",
       [&] {
         auto r = call(*service_, GetAgentInfo{.agent_instance_id = "i", .reply = {}});
         return r ? r->dump() : r.error().message;
       },
       "_quarn/get_agent_info", {{"agentInstanceId", "i"}}, R"({"agentId":"claude-code","version":"1.0.0"})"},
      {"an empty message gives the code",
       [&] { return text(call(*service_, GetAgentInfo{.agent_instance_id = "refuse-empty", .reply = {}})); },
       "_quarn/get_agent_info", {{"agentInstanceId", "refuse-empty"}}, "-32099: \"gone\""},
      {"a message without data stands alone",
       [&] { return text(call(*service_, GetAgentInfo{.agent_instance_id = "refuse-plain", .reply = {}})); },
       "_quarn/get_agent_info", {{"agentInstanceId", "refuse-plain"}}, "Refused"},
      {"data follows as indented JSON",
       [&] { return text(call(*service_, Authenticate{.agent_instance_id = "i", .method_id = "refuse-data", .reply = {}})); },
       "_quarn/authenticate", {{"agentInstanceId", "i"}, {"methodId", "refuse-data"}}, "Refused: {\n  \"a\": 1\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.outcome);
    EXPECT_EQ(last_sent(c.method), c.params);
  }
}

TEST_F(ServiceRoundTrip, ListingAndModeAnswersAreTakenApartAsTheUiNeedsThem) {
  auto agents = call(*service_, ListAgents{});
  ASSERT_TRUE(agents.has_value());
  EXPECT_EQ(*agents, (std::vector<AgentPackageEntry>{{"claude-code", "@x/claude"}, {"codex", "codex"}, {"", ""}}));

  auto sessions = call(*service_, ListSessionsAll{});
  ASSERT_TRUE(sessions.has_value());
  EXPECT_EQ(sessions->size(), 2u);

  auto modes = call(*service_, GetSessionModes{.session_id = "s", .reply = {}});
  ASSERT_TRUE(modes.has_value());
  ASSERT_TRUE(modes->has_value());
  EXPECT_EQ((*modes)->current_mode_id, "code");
  auto none = call(*service_, GetSessionModes{.session_id = "none", .reply = {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(call(*service_, GetSessionModes{.session_id = "null-modes", .reply = {}}).has_value());

  auto messages = call(*service_, GetSessionMessages{.claude_session_id = "c", .cwd = "/w", .reply = {}});
  ASSERT_FALSE(messages.has_value());
  EXPECT_EQ(messages.error().message,
            "Method not found: \"extension method 'quarn/session/getMessages' not supported\"");
}

TEST_F(ServiceRoundTrip, NewSessionFiltersAndChecksMcpServers) {
  const json http{{"type", "http"}, {"name", "h"}, {"url", "http://x"}, {"headers", json::array()}};
  const json sse{{"type", "sse"}, {"name", "s"}, {"url", "http://y"}, {"headers", json::array()}};
  const json stdio{{"name", "files"}, {"command", "mcp"}, {"args", json::array()}, {"env", json::array()}};
  const json broken{{"name", "broken"}, {"command", 7}};

  new_session("gemini-cli", "inst-g", "/w", {http, sse, stdio});
  EXPECT_EQ(last_new_session_["echo"]["mcpServers"], json::array({stdio}));
  EXPECT_TRUE(last_new_session_["echo"]["_meta"]["quarn/env"].is_null());
  EXPECT_EQ(last_new_session_["echo"]["_meta"]["quarn/agentInstanceId"], "inst-g");

  // One malformed entry goes; the others stay.
  new_session("claude-code", "inst-c", "/w", {http, broken, stdio});
  EXPECT_EQ(last_new_session_["echo"]["mcpServers"], json::array({http, stdio}));
}

TEST_F(ServiceRoundTrip, LoadSessionNamesTheClaudeSessionAndLeavesEnvOut) {
  auto r = call(*service_, LoadSession{.agent_instance_id = "inst-c", .agent_id = "claude-code", .session_id = "old-1",
                                       .claude_session_id = std::nullopt, .project_path = "/w", .mcp_servers = {},
                                       .env = std::nullopt, .reply = {}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->session_id, "old-1");
  const auto& meta = (*r->meta)["echo"]["_meta"];
  EXPECT_EQ(meta["quarn/claudeSessionId"], "old-1");
  EXPECT_FALSE(meta.contains("quarn/env"));
}

TEST_F(ServiceRoundTrip, ModeAndModelChangesGoToTheInstanceThatOwnsTheSession) {
  auto unknown = call(*service_, SetSessionMode{.session_id = "never", .mode_id = "which", .reply = {}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message, "no agent mapping for session_id never");

  const auto first = new_session("claude-code", "inst-1", "/w");
  const auto second = new_session("claude-code", "inst-2", "/w");
  // Each session's changes name its own instance, not the one started last.
  auto mode = call(*service_, SetSessionMode{.session_id = first, .mode_id = "which", .reply = {}});
  ASSERT_FALSE(mode.has_value());
  EXPECT_NE(mode.error().message.find("instance=inst-1"), std::string::npos) << mode.error().message;
  auto model = call(*service_, SetSessionModel{.session_id = second, .model_id = "m", .reply = {}});
  ASSERT_FALSE(model.has_value());
  EXPECT_NE(model.error().message.find("instance=inst-2"), std::string::npos) << model.error().message;

  ASSERT_TRUE(call(*service_, DestroyInstance{.agent_instance_id = "inst-1", .reply = {}}).has_value());
  auto gone = call(*service_, SetSessionMode{.session_id = first, .mode_id = "which", .reply = {}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message, "no agent instance for agent_id claude-code");

  const auto gemini = new_session("gemini-cli", "inst-3", "/w");
  auto unsupported = call(*service_, SetSessionModel{.session_id = gemini, .model_id = "m", .reply = {}});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message, "set_session_model not supported for agent type: gemini-cli");
}

TEST_F(ServiceRoundTrip, SessionUpdatesBecomeEventsInOrderAndFeedTheTracking) {
  const auto session = new_session("claude-code", "inst-a", "/w");
  prompt(session, "updates");
  ASSERT_TRUE(eventually([&] { return host_->payloads("agent-session-update").size() >= 2; }));
  const auto updates = host_->payloads("agent-session-update");
  EXPECT_EQ(updates[0]["agentId"], "claude-code");
  EXPECT_EQ(updates[0]["response"]["update"]["content"]["text"], "hello");
  EXPECT_EQ(updates[1]["response"]["update"]["sessionUpdate"], "tool_call");
  std::lock_guard lock(tracker_->mutex);
  ASSERT_EQ(tracker_->cached.size(), 1u);
  EXPECT_EQ(tracker_->cached[0].id, "call-1");
  EXPECT_EQ(tracker_->cached[0].kind, "edit");
  EXPECT_EQ(tracker_->cached[0].session, session);
  EXPECT_EQ(tracker_->cached[0].locations, (std::vector<ToolCallLocation>{{"/w/a.txt", 3}}));
}

TEST_F(ServiceRoundTrip, TheSidecarsNotificationsBecomeTheirEvents) {
  const auto session = new_session("claude-code", "inst-a", "/w");
  prompt(session, "notifications");
  ASSERT_TRUE(reported(session, "notified"));
  EXPECT_EQ(host_->payloads("claude-session-init"),
            (std::vector<json>{{{"sessionId", session}, {"claudeSessionId", "claude-1"}, {"cwd", "/w"}, {"model", "opus"}}}));
  EXPECT_EQ(host_->payloads("terminal-output"),
            (std::vector<json>{{{"terminalId", "t1"}, {"chunk", "ok\n"}, {"isIncremental", true}, {"timestamp", 7}}}));
  EXPECT_EQ(host_->payloads("terminal-exit"),
            (std::vector<json>{{{"terminalId", "t1"}, {"exitCode", 0}, {"signal", nullptr}}}));
}

TEST_F(ServiceRoundTrip, EnvReachesTheAgentAndOnlyItsNamesReachTheLog) {
  quarn::service::testing::LogCapture log;
  const json env{{"ANTHROPIC_API_KEY", "sk-ant-secret-2"}, {"HTTPS_PROXY", "http://user:pw@proxy"}};
  auto r = call(*service_, NewSession{.agent_instance_id = "inst-a", .agent_id = "claude-code", .project_path = "/w",
                                      .mcp_servers = {}, .env = env, .reply = {}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r->meta)["echo"]["_meta"]["quarn/env"], env);
  EXPECT_TRUE(log.contains("env: Some(2 [ANTHROPIC_API_KEY, HTTPS_PROXY])"));
  EXPECT_FALSE(log.contains("sk-ant-secret-2"));
  EXPECT_FALSE(log.contains("user:pw"));
}

TEST_F(ServiceRoundTrip, PermissionRequestWaitsForAnOfferedOption) {
  const auto session = new_session("claude-code", "inst-a", "/w");
  auto turn = std::async(std::launch::async, [&] { return prompt(session, "permission"); });
  ASSERT_TRUE(eventually([&] { return !host_->payloads("agent-permission-request").empty(); }));
  const auto request = host_->payloads("agent-permission-request")[0];
  EXPECT_EQ(request["agentId"], "claude-code");
  EXPECT_EQ(request["sessionId"], session);
  EXPECT_EQ(request["toolCallId"], "call-9");
  EXPECT_EQ(request["options"].size(), 2u);

  auto& pending = PendingPermissions::global();
  auto refused = pending.respond(session, "call-9", "not-offered");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Permission option not-offered was not offered for tool_call_id: call-9");
  ASSERT_TRUE(pending.respond(session, "call-9", "allow").has_value());
  turn.get();
  EXPECT_TRUE(reported(session, "outcome:selected:allow"));
  auto again = pending.respond(session, "call-9", "allow");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "No pending permission request found for tool_call_id: call-9");
}

TEST_F(ServiceRoundTrip, CancellingThePromptAnswersItsPermissionRequestCancelled) {
  const auto session = new_session("claude-code", "inst-a", "/w");
  auto turn = std::async(std::launch::async, [&] { return prompt(session, "permission"); });
  ASSERT_TRUE(eventually([&] { return !host_->payloads("agent-permission-request").empty(); }));
  ASSERT_TRUE(call(*service_, Cancel{.agent_instance_id = "inst-a", .session_id = session, .reply = {}}).has_value());
  turn.get();
  EXPECT_TRUE(reported(session, "outcome:cancelled:"));
  EXPECT_FALSE(PendingPermissions::global().respond(session, "call-9", "allow").has_value());
}

TEST_F(ServiceRoundTrip, TheEndOfASiblingPromptLeavesAPromptsPermissionRequestWaiting) {
  const auto session = new_session("claude-code", "inst-a", "/w");
  auto asking = std::async(std::launch::async, [&] { return prompt(session, "permission"); });
  ASSERT_TRUE(eventually([&] { return !host_->payloads("agent-permission-request").empty(); }));
  // A second prompt of the same session runs and ends while the first one waits for the user.
  prompt(session, "updates");
  ASSERT_TRUE(reported(session, "hello"));
  ASSERT_TRUE(PendingPermissions::global().respond(session, "call-9", "allow").has_value());
  asking.get();
  EXPECT_TRUE(reported(session, "outcome:selected:allow"));
}

TEST_F(ServiceRoundTrip, AgentWritesAreBackedUpFirstAndReadsGetTheirWindow) {
  const auto work = home_.dir / "project";
  fs::create_directories(work / "src");
  const auto file = work / "src" / "main.py";
  { std::ofstream(file) << "old line 1\nold line 2\n"; }
  const auto session = new_session("claude-code", "inst-a", work.string());

  prompt(session, "read " + file.string());
  EXPECT_TRUE(reported(session, "read:old line 2\n"));

  prompt(session, "write " + file.string());
  ASSERT_TRUE(reported(session, "write:ok"));
  EXPECT_EQ(read_all(file), "new content");
  const auto backups = host_->payloads("file-backup-created");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["backupType"], "EDIT");
  const fs::path backup(backups[0]["backupFilePath"].get<std::string>());
  EXPECT_EQ(read_all(backup), "old line 1\nold line 2\n");
  EXPECT_EQ(backup.parent_path(), home_.home() / ".quarn/projects" / quarn::backup::project_id_for_workspace(work.string()) /
                                      "fileHistory" / session / "object" / quarn::backup::file_path_hash(file.string()));

  prompt(session, "terminal");
  EXPECT_TRUE(reported(session, "error:-32601:Method not found:"));

  // Nothing outside the session's workspace, read or written, even where the agent asks for it.
  const auto outside = home_.dir / "outside.txt";
  { std::ofstream(outside) << "a\nb\n"; }
  const auto refusal = "error:-32603:Internal error:" +
                       json("Access denied: \"" + outside.string() + "\" is outside the session's workspace \"" +
                            work.string() + "\"").dump();
  prompt(session, "read " + outside.string());
  EXPECT_TRUE(reported(session, refusal));
  prompt(session, "write " + outside.string());
  ASSERT_TRUE(eventually([&] {
    const auto all = reports(session);
    return std::count(all.begin(), all.end(), refusal) == 2;
  }));
  EXPECT_EQ(read_all(outside), "a\nb\n");
  EXPECT_EQ(host_->payloads("file-backup-created").size(), 1u);
}

TEST_F(ServiceRoundTrip, InitializeHasATimeLimitAndAPromptNone) {
  // A second service with short limits on its own scripted sidecar.
  ServiceOptions options;
  options.sidecar = QUARN_SCRIPTED_SIDECAR;
  options.bundled_agents_target = home_.dir / "bundled-agents-2";
  options.limits.initialize = std::chrono::milliseconds(200);
  options.limits.new_session = std::chrono::milliseconds(200);
  options.limits.load_session = std::chrono::milliseconds(200);
  auto quick = QuarnService::create(host_, options);
  ASSERT_TRUE(quick.has_value());
  // A prompt that the agent never ends, sent before the initialize that runs into its limit.
  auto turn = std::async(std::launch::async, [&] {
    return call(**quick, Prompt{.agent_instance_id = "inst-a", .session_id = "s",
                                .prompt = {json{{"type", "text"}, {"text", "hang"}}}, .reply = {}});
  });
  ASSERT_TRUE(reported("s", "hanging"));
  auto r = call(**quick, InitializeAgent{.agent_id = "slow", .reply = {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "quarn/initialize timed out");
  // The service goes on serving after a timed-out request.
  EXPECT_TRUE(call(**quick, ListAgents{}).has_value());
  // The prompt, older than the timed-out request, still waits: it has no limit.
  EXPECT_EQ(turn.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  const auto pid = (*quick)->sidecar_pid();
  (*quick)->shutdown();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
  // It ends only with the sidecar.
  auto ended = turn.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_NE(ended.error().message.find("server shut down unexpectedly"), std::string::npos) << ended.error().message;
}

// session/new and session/load are bounded (60 s each unless the service is given other limits);
// a session that ran out is not recorded, and the service serves on.
TEST_F(ServiceRoundTrip, NewAndLoadedSessionsHaveTheirTimeLimits) {
  EXPECT_EQ(CommandLimits{}.new_session, std::chrono::seconds(60));
  EXPECT_EQ(CommandLimits{}.load_session, std::chrono::seconds(60));
  ServiceOptions options;
  options.sidecar = QUARN_SCRIPTED_SIDECAR;
  options.bundled_agents_target = home_.dir / "bundled-agents-3";
  options.limits.new_session = std::chrono::milliseconds(200);
  options.limits.load_session = std::chrono::milliseconds(200);
  auto quick = QuarnService::create(host_, options);
  ASSERT_TRUE(quick.has_value());

  auto opened = call(**quick, NewSession{.agent_instance_id = "inst-a", .agent_id = "claude-code", .project_path = "/w",
                                        .mcp_servers = {}, .env = json{{"scriptedHang", true}}, .reply = {}});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, "session/new timed out");
  auto loaded = call(**quick, LoadSession{.agent_instance_id = "inst-a", .agent_id = "claude-code", .session_id = "hang",
                                         .claude_session_id = std::nullopt, .project_path = "/w", .mcp_servers = {},
                                         .env = std::nullopt, .reply = {}});
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message, "session/load timed out");
  auto mode = call(**quick, SetSessionMode{.session_id = "hang", .mode_id = "ok", .reply = {}});
  ASSERT_FALSE(mode.has_value());
  EXPECT_EQ(mode.error().message, "no agent mapping for session_id hang");

  // Within its limit a session opens as ever.
  auto again = call(**quick, NewSession{.agent_instance_id = "inst-a", .agent_id = "claude-code", .project_path = "/w",
                                       .mcp_servers = {}, .env = std::nullopt, .reply = {}});
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().message);
  const auto pid = (*quick)->sidecar_pid();
  (*quick)->shutdown();
  ASSERT_TRUE(pid.has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
}

TEST_F(ServiceRoundTrip, ARequestInFlightFailsWhenTheSidecarDies) {
  const auto session = new_session("claude-code", "inst-a", "/w");
  auto turn = std::async(std::launch::async, [&] {
    return call(*service_, Prompt{.agent_instance_id = "inst-a", .session_id = session,
                                  .prompt = {json{{"type", "text"}, {"text", "hang"}}}, .reply = {}});
  });
  ASSERT_EQ(turn.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  ASSERT_EQ(::kill(*service_->sidecar_pid(), SIGKILL), 0);
  auto failed = turn.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message.find("server shut down unexpectedly"), std::string::npos) << failed.error().message;
}
