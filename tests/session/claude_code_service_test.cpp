// The agent service on the whole road: the real service thread, the real sidecar and the real
// Claude Code adapter (installed by the sidecar from the build's shipped archive), whose model
// calls go to the scripted Anthropic Messages server on loopback. And the road of an agent's file
// write, which the adapter never takes (the service tells agents that it serves no file writes),
// with the hub's scripted agent in its place behind the same sidecar.
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "quarn/backup/backup_store.h"
#include "quarn/service/pending_permissions.h"
#include "tests/service/service_test_support.h"
#include "tests/session/e2e_support.h"

namespace fs = std::filesystem;
using namespace quarn::service;
using namespace quarn::service::testing;
using namespace quarn::session_e2e;
using nlohmann::json;

namespace {

class AgentServiceEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    if (!service_) return;
    const auto pid = service_->sidecar_pid();
    service_->shutdown();
    if (pid) {
      EXPECT_TRUE(eventually([&] { return process_gone(*pid); }, std::chrono::seconds(60)));
    }
  }

  void start_service(fs::path resources, std::vector<std::pair<std::string, std::string>> env) {
    host_->resources = std::move(resources);
    ServiceOptions options;
    options.sidecar = QUARN_SIDECAR_BINARY;
    options.bundled_agents_target = home_.dir / "bundled-agents";
    options.extra_env = std::move(env);
    options.limits = kSlowMachineLimits;
    auto service = QuarnService::create(host_, options);
    ASSERT_TRUE(service.has_value());
    service_ = *service;
  }

  // Initialises a claude-code instance and opens a session in a fresh project folder.
  void open_session() {
    auto init = call(*service_, InitializeAgent{.agent_id = "claude-code", .reply = {}});
    ASSERT_TRUE(init.has_value()) << init.error().message;
    ASSERT_TRUE(init->meta.has_value());
    instance_ = (*init->meta)["quarn/agentInstanceId"].get<std::string>();
    project_ = home_.dir / "project";
    fs::create_directories(project_);
    auto session = call(*service_, NewSession{.agent_instance_id = instance_, .agent_id = "claude-code",
                                              .project_path = project_.string(), .mcp_servers = {},
                                              .env = std::nullopt, .reply = {}});
    ASSERT_TRUE(session.has_value()) << session.error().message;
    session_ = session->session_id;
    ASSERT_FALSE(session_.empty());
  }

  std::future<base::Result<Done>> prompt(const std::string& text) {
    return std::async(std::launch::async, [this, text] {
      return call(*service_, Prompt{.agent_instance_id = instance_, .session_id = session_,
                                    .prompt = {json{{"type", "text"}, {"text", text}}}, .reply = {}});
    });
  }

  // The turn's reply. A turn that never ends fails the test; the service is shut down so that the
  // waiting call returns.
  base::Result<Done> finish(std::future<base::Result<Done>>& turn) {
    if (turn.wait_for(kStepBound) != std::future_status::ready) {
      ADD_FAILURE() << "the prompt never ended";
      service_->shutdown();
    }
    return turn.get();
  }

  // The session's updates as the web UI got them, in order.
  std::vector<json> updates() {
    std::vector<json> out;
    for (const auto& p : host_->payloads("agent-session-update")) {
      if (p["response"]["sessionId"] != session_) continue;
      // What the agent says during a turn is marked with the session's agent. (An update that
      // overtakes the answer to session/new is not: the service does not know the session yet.)
      if (p["response"]["update"]["sessionUpdate"] == "agent_message_chunk") {
        EXPECT_EQ(p["agentId"], "claude-code");
      }
      out.push_back(p["response"]["update"]);
    }
    return out;
  }
  std::vector<json> updates_of_kind(const std::string& kind) {
    std::vector<json> out;
    for (auto& u : updates())
      if (u["sessionUpdate"] == kind) out.push_back(std::move(u));
    return out;
  }

  json next_permission_request(std::size_t seen) {
    EXPECT_TRUE(eventually([&] { return host_->payloads("agent-permission-request").size() > seen; }, kStepBound));
    const auto all = host_->payloads("agent-permission-request");
    return all.size() > seen ? all[seen] : json();
  }

  TempHome home_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<QuarnService> service_;
  std::string instance_, session_;
  fs::path project_;
};

}  // namespace

TEST_F(AgentServiceEndToEnd, ClaudeCodePromptPermissionCancelAndDestroy) {
  ScriptedModel model;
  ASSERT_FALSE(model.url().empty());
  start_service(QUARN_BUILD_RESOURCES, model.claude_environment());
  open_session();
  ASSERT_FALSE(HasFailure());

  // A prompt streams the scripted reply in several chunks, in order, before the prompt resolves.
  auto hello = prompt("Say hello, please.");
  auto said = finish(hello);
  ASSERT_TRUE(said.has_value()) << said.error().message;
  std::string text;
  const auto chunks = updates_of_kind("agent_message_chunk");
  for (const auto& c : chunks) text += c["content"]["text"].get<std::string>();
  EXPECT_EQ(text, kHelloText);
  EXPECT_GT(chunks.size(), 1u);

  // A tool use asks permission; the allowing answer reaches the agent, which writes the file.
  const fs::path allowed = project_ / "allowed.txt";
  auto write = prompt("Please WRITE_FILE " + allowed.string());
  const json request = next_permission_request(0);
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(request["agentId"], "claude-code");
  EXPECT_EQ(request["sessionId"], session_);
  EXPECT_EQ(request["toolCall"]["rawInput"]["file_path"], allowed.string());
  const std::string tool_call = request["toolCallId"].get<std::string>();
  std::vector<std::string> offered;
  for (const auto& o : request["options"]) offered.push_back(o["optionId"].get<std::string>());
  EXPECT_EQ(offered, (std::vector<std::string>{"allow_always", "allow", "reject"}));
  auto& pending = PendingPermissions::global();
  ASSERT_TRUE(pending.respond(session_, tool_call, "allow").has_value());
  auto written = finish(write);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  EXPECT_EQ(read_file(allowed), kWrittenText);
  bool completed = false;
  for (const auto& u : updates_of_kind("tool_call_update"))
    if (u["toolCallId"] == tool_call && u.value("status", "") == "completed") completed = true;
  EXPECT_TRUE(completed);
  // The question is gone with its answer.
  EXPECT_FALSE(pending.respond(session_, tool_call, "allow").has_value());

  // A rejecting answer reaches the agent as well: nothing is written.
  const fs::path rejected = project_ / "rejected.txt";
  auto refused_write = prompt("Please WRITE_FILE " + rejected.string());
  const json second = next_permission_request(1);
  ASSERT_TRUE(second.is_object());
  ASSERT_TRUE(pending.respond(session_, second["toolCallId"].get<std::string>(), "reject").has_value());
  auto refused = finish(refused_write);
  ASSERT_TRUE(refused.has_value()) << refused.error().message;
  EXPECT_FALSE(fs::exists(rejected));

  // Cancel while the model holds its answer: the prompt resolves (stop reason "cancelled").
  auto held = prompt("HOLD the line");
  ASSERT_TRUE(model.wait_for_request_with("HOLD"));
  auto cancel = call(*service_, Cancel{.agent_instance_id = instance_, .session_id = session_, .reply = {}});
  ASSERT_TRUE(cancel.has_value()) << cancel.error().message;
  auto cancelled = finish(held);
  EXPECT_TRUE(cancelled.has_value()) << cancelled.error().message;

  // Destroy ends the adapter and everything under it; the sidecar goes on serving.
  const pid_t sidecar = *service_->sidecar_pid();
  const auto tree = descendants(sidecar);
  EXPECT_FALSE(tree.empty());
  auto destroyed = call(*service_, DestroyInstance{.agent_instance_id = instance_, .reply = {}});
  ASSERT_TRUE(destroyed.has_value()) << destroyed.error().message;
  EXPECT_TRUE(eventually([&] { return descendants(sidecar).empty(); }, std::chrono::seconds(60)));
  for (const pid_t pid : tree) EXPECT_FALSE(alive(pid)) << pid;
  EXPECT_TRUE(call(*service_, ListAgents{}).has_value());
  auto after = call(*service_, SetSessionMode{.session_id = session_, .mode_id = "default", .reply = {}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message, "no agent instance for agent_id claude-code");
}

// The sidecar killed with SIGKILL while Claude Code streams a reply: the adapter, the Claude Code
// process it runs and everything under them end with it, and nothing is left as a zombie, the
// sidecar included.
TEST_F(AgentServiceEndToEnd, AKilledSidecarTakesTheAgentsWholeTreeWithIt) {
  ScriptedModel model;
  ASSERT_FALSE(model.url().empty());
  start_service(QUARN_BUILD_RESOURCES, model.claude_environment());
  open_session();
  ASSERT_FALSE(HasFailure());
  auto held = prompt("HOLD the line");
  ASSERT_TRUE(model.wait_for_request_with("HOLD"));

  const pid_t sidecar = *service_->sidecar_pid();
  const auto tree = descendants(sidecar);
  // At least the adapter's guardian, the adapter and the Claude Code process it started.
  EXPECT_GE(tree.size(), 3u);
  // The guardian of the adapter's job kills its tree as soon as the sidecar dies, and the service
  // reaps the sidecar at once: all of it is gone within a few seconds. The wait goes on beyond
  // that bound, so that a slow end is reported with its time rather than as never.
  constexpr auto kBound = std::chrono::seconds(5);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(sidecar, SIGKILL), 0);
  const bool all_gone = eventually(
      [&] {
        if (!process_gone(sidecar)) return false;
        for (const pid_t pid : tree)
          if (!process_gone(pid)) return false;
        return true;
      },
      3 * kBound);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
  EXPECT_TRUE(all_gone);
  EXPECT_LE(took, kBound) << "the sidecar and its tree took " << took.count() << " ms to end";
  for (const pid_t pid : tree) EXPECT_TRUE(process_gone(pid)) << pid;
  RecordProperty("tree_gone_ms", static_cast<int>(took.count()));
  std::cout << "the sidecar and a tree of " << tree.size() << " processes were gone " << took.count()
            << " ms after the kill\n";

  // The held turn ends with the connection.
  auto ended = finish(held);
  EXPECT_FALSE(ended.has_value());
}

TEST_F(AgentServiceEndToEnd, AnAgentsFileWriteThroughTheSidecarIsBackedUpFirst) {
  start_service(scripted_agent_resources(home_.dir / "scripted-agent"), {});
  open_session();
  ASSERT_FALSE(HasFailure());
  const fs::path file = project_ / "src" / "main.py";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << "old line 1\nold line 2\n"; }

  auto write = prompt("write " + file.string() + " new content");
  auto done = finish(write);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(read_file(file), "new content");

  const auto backups = host_->payloads("file-backup-created");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["backupType"], "EDIT");
  const fs::path backup(backups[0]["backupFilePath"].get<std::string>());
  EXPECT_EQ(read_file(backup), "old line 1\nold line 2\n");
  EXPECT_EQ(backup.parent_path(), home_.home() / ".quarn" / "projects" /
                                      quarn::backup::project_id_for_workspace(project_.string()) / "fileHistory" /
                                      session_ / "object" / quarn::backup::file_path_hash(file.string()));
}
