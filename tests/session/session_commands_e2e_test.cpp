// The agent and session commands as the web UI calls them: through invoke_dispatch on a real
// application, against the real agent service, the real sidecar and the real Claude Code adapter,
// whose model calls go to the scripted Anthropic Messages server. Afterwards the session history
// store holds the session's updates grouped into messages.
#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quarn/agent/session_store.h"
#include "quarn/app_state.h"
#include "quarn/commands/tests/test_app.h"
#include "quarn/service/app_service_host.h"
#include "tests/session/e2e_support.h"

namespace fs = std::filesystem;
using namespace quarn::session_e2e;
using commands::testing::AppEnvironment;
using nlohmann::json;

namespace {

[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new AppEnvironment);

// The program's own host, with the build's resources (the shipped agent archives) in place of the
// folder of the test binary, and a record of every event it emits.
class RecordingAppHost : public quarn::service::AppServiceHost {
 public:
  using AppServiceHost::AppServiceHost;
  base::Status emit(std::string_view event, const json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), payload);
    }
    return AppServiceHost::emit(event, payload);
  }
  base::Status emit_json_text(std::string_view event, std::string json_text) override {
    {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), json::parse(json_text));
    }
    return AppServiceHost::emit_json_text(event, std::move(json_text));
  }
  base::Result<fs::path> resource_dir() const override { return fs::path(QUARN_BUILD_RESOURCES); }

  std::vector<json> payloads(std::string_view event) {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_)
      if (name == event) out.push_back(payload);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

// One command call in flight: started on the main thread, answered later on the runtime.
struct Call {
  std::mutex mutex;
  bool done = false;
  bool ok = false;
  std::string json;
};

std::shared_ptr<Call> start(std::string name, json body) {
  auto call = std::make_shared<Call>();
  auto responder = std::make_shared<framework::Responder>([call](bool ok, std::string text) {
    std::lock_guard lock(call->mutex);
    call->done = true;
    call->ok = ok;
    call->json = std::move(text);
  });
  framework::Invocation invocation{std::move(name), std::move(body), std::nullopt, "main", AppEnvironment::app(),
                                   std::move(responder), {}};
  EXPECT_TRUE(commands::invoke_dispatch(std::move(invocation)));
  return call;
}

// Runs the main loop (the events the service emits are delivered there) until `done` holds.
template <class F>
bool pump_until(F done, std::chrono::seconds bound = kStepBound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

struct Answer {
  bool ok = false;
  json value;  // the reply, or the rejection text
};

Answer finish(const std::shared_ptr<Call>& call) {
  const bool answered = pump_until([&] {
    std::lock_guard lock(call->mutex);
    return call->done;
  });
  std::lock_guard lock(call->mutex);
  if (!answered) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  return {call->ok, json::parse(call->json, nullptr, false)};
}

Answer dispatch(std::string name, json body) { return finish(start(std::move(name), std::move(body))); }

// The parts of one history message in a short form: "text" parts as their text, others as their id.
std::vector<std::string> parts_of(const quarn::agent::HistoryMessage& message) {
  std::vector<std::string> out;
  for (const auto& p : message.parts) out.push_back(p.kind == "text" ? "text:" + p.text.value_or("") : p.id);
  return out;
}

// The text of consecutive text parts joined, so that the grouping can be compared without
// depending on how the stream was cut into chunks.
std::vector<std::string> joined(const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) {
    if (p.starts_with("text:") && !out.empty() && out.back().starts_with("text:")) {
      out.back() += p.substr(5);
    } else {
      out.push_back(p);
    }
  }
  return out;
}

}  // namespace

TEST(SessionCommandsEndToEnd, TheWebUisCommandsDriveClaudeCodeAndTheHistoryGroupsItsUpdates) {
  auto app = AppEnvironment::app();
  ScriptedModel model;
  ASSERT_FALSE(model.url().empty());
  // The program's own registration: the history is read back from the application state.
  const auto store = quarn::register_app_state(*app)->sessions;
  auto host = std::make_shared<RecordingAppHost>(app);
  quarn::service::ServiceOptions options;
  options.sidecar = QUARN_SIDECAR_BINARY;
  options.bundled_agents_target = AppEnvironment::root() / "bundled-agents";
  options.extra_env = model.claude_environment();
  options.limits = kSlowMachineLimits;
  auto created = quarn::service::QuarnService::create(host, options);
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<quarn::service::QuarnService> service = *created;
  app->manage(service);
  struct Shutdown {
    std::shared_ptr<quarn::service::QuarnService> service;
    ~Shutdown() { service->shutdown(); }
  } shutdown{service};

  auto init = dispatch("service_initialize_agent", {{"agentId", "claude-code"}});
  ASSERT_TRUE(init.ok) << init.value;
  const std::string instance = init.value["_meta"]["quarn/agentInstanceId"].get<std::string>();

  const fs::path project = AppEnvironment::root() / "project";
  fs::create_directories(project);
  auto opened = dispatch("service_new_session", {{"agentInstanceId", instance},
                                                 {"agentId", "claude-code"},
                                                 {"projectPath", project.string()},
                                                 {"mcpServers", json::array()},
                                                 {"env", nullptr}});
  ASSERT_TRUE(opened.ok) << opened.value;
  const std::string session = opened.value["sessionId"].get<std::string>();
  std::vector<std::string> modes;
  for (const auto& m : opened.value["modes"]["availableModes"]) modes.push_back(m["id"].get<std::string>());
  ASSERT_NE(std::find(modes.begin(), modes.end(), "acceptEdits"), modes.end()) << opened.value;

  const auto prompt = [&](const std::string& text) {
    return start("service_prompt", {{"agentInstanceId", instance},
                                    {"sessionId", session},
                                    {"prompt", json::array({{{"type", "text"}, {"text", text}}})}});
  };
  const auto chunk_text = [&] {
    std::string text;
    for (const auto& p : host->payloads("agent-session-update")) {
      const auto& u = p["response"]["update"];
      if (p["response"]["sessionId"] == session && u["sessionUpdate"] == "agent_message_chunk") {
        text += u["content"]["text"].get<std::string>();
      }
    }
    return text;
  };

  // The prompt resolves (with null: the stop reason stays with the service) once the streamed
  // updates have been emitted.
  auto hello = finish(prompt("Say hello, please."));
  ASSERT_TRUE(hello.ok) << hello.value;
  EXPECT_TRUE(hello.value.is_null());
  EXPECT_EQ(chunk_text(), kHelloText);

  // The permission question of a tool use, answered through agent_permission_respond.
  const fs::path first = project / "first.txt";
  auto write = prompt("Please WRITE_FILE " + first.string());
  ASSERT_TRUE(pump_until([&] { return !host->payloads("agent-permission-request").empty(); }));
  const json request = host->payloads("agent-permission-request")[0];
  const std::string tool_call = request["toolCallId"].get<std::string>();
  const auto answer = [&](const std::string& option) {
    return json{{"agentId", "claude-code"}, {"sessionId", session}, {"toolCallId", tool_call}, {"optionId", option}};
  };
  auto not_offered = dispatch("agent_permission_respond", answer("nope"));
  EXPECT_FALSE(not_offered.ok);
  EXPECT_EQ(not_offered.value, "Permission option nope was not offered for tool_call_id: " + tool_call);
  auto allowed = dispatch("agent_permission_respond", answer("allow"));
  EXPECT_TRUE(allowed.ok) << allowed.value;
  auto written = finish(write);
  ASSERT_TRUE(written.ok) << written.value;
  EXPECT_EQ(read_file(first), kWrittenText);

  // In the mode that accepts edits, the next write asks nobody.
  auto mode = dispatch("service_set_session_mode", {{"sessionId", session}, {"modeId", "acceptEdits"}});
  ASSERT_TRUE(mode.ok) << mode.value;
  const fs::path second = project / "second.txt";
  auto unasked = finish(prompt("Please WRITE_FILE " + second.string()));
  ASSERT_TRUE(unasked.ok) << unasked.value;
  EXPECT_EQ(read_file(second), kWrittenText);
  EXPECT_EQ(host->payloads("agent-permission-request").size(), 1u);

  // Cancel during a prompt: the prompt resolves with null as well.
  auto held = prompt("HOLD the line");
  ASSERT_TRUE(model.wait_for_request_with("HOLD"));
  auto cancel = dispatch("service_cancel", {{"agentInstanceId", instance}, {"sessionId", session}});
  ASSERT_TRUE(cancel.ok) << cancel.value;
  auto cancelled = finish(held);
  ASSERT_TRUE(cancelled.ok) << cancelled.value;
  EXPECT_TRUE(cancelled.value.is_null());

  // Destroy ends the adapter's whole tree.
  const pid_t sidecar = *service->sidecar_pid();
  auto destroyed = dispatch("service_destroy_instance", {{"agentInstanceId", instance}});
  ASSERT_TRUE(destroyed.ok) << destroyed.value;
  EXPECT_TRUE(pump_until([&] { return descendants(sidecar).empty(); }, std::chrono::seconds(60)));

  // The history. The adapter announces each tool use twice (when the model's stream opens the
  // block, and again with the whole message), and a tool call after another opens a message of its
  // own: so the greeting and the first announcement share a message, the second announcement lies
  // alone, the text after the tool's result opens the next message (which the second tool use's
  // first announcement joins), and so on.
  std::vector<std::string> tool_calls;
  for (const auto& p : host->payloads("agent-session-update")) {
    const auto& u = p["response"]["update"];
    if (p["response"]["sessionId"] == session && u["sessionUpdate"] == "tool_call" &&
        std::find(tool_calls.begin(), tool_calls.end(), u["toolCallId"]) == tool_calls.end()) {
      tool_calls.push_back(u["toolCallId"].get<std::string>());
    }
  }
  ASSERT_EQ(tool_calls.size(), 2u);
  EXPECT_EQ(tool_calls[0], tool_call);
  const auto record = store->session(session);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, "running");
  std::vector<std::vector<std::string>> grouping;
  for (const auto& id : record->message_order) grouping.push_back(joined(parts_of(record->messages.at(id))));
  const std::string hello_text = std::string("text:") + kHelloText;
  const std::string after_write = "text:The file is written.";
  const std::string first_call = "tc-" + tool_calls[0], second_call = "tc-" + tool_calls[1];
  EXPECT_EQ(grouping, (std::vector<std::vector<std::string>>{{hello_text, first_call},
                                                             {first_call},
                                                             {after_write, second_call},
                                                             {second_call},
                                                             {after_write}}));
  for (const auto& id : tool_calls) {
    ASSERT_TRUE(record->tool_calls.contains(id)) << id;
    EXPECT_EQ(record->tool_calls.at(id).kind, "edit");
    EXPECT_EQ(record->tool_calls.at(id).status, "completed");
  }
  // Every text part is a chunk of its own.
  std::size_t text_parts = 0;
  for (const auto& [id, message] : record->messages)
    text_parts += static_cast<std::size_t>(
        std::count_if(message.parts.begin(), message.parts.end(), [](const auto& p) { return p.kind == "text"; }));
  std::size_t chunks = 0;
  for (const auto& p : host->payloads("agent-session-update"))
    if (p["response"]["sessionId"] == session && p["response"]["update"]["sessionUpdate"] == "agent_message_chunk")
      ++chunks;
  EXPECT_EQ(text_parts, chunks);
}
