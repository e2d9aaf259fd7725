// The agent and session commands: the attempts of service_new_session, the rejection texts that
// reach the web UI through the service bridge (against the real agent service), the JSON forms of
// the replies, and permission answers.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/agent/new_session_retry.h"
#include "quarn/agent/permission_commands.h"
#include "quarn/agent/service_bridge.h"
#include "quarn/agent/session_commands.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/service_host.h"
#include "quarn/service/tests/log_capture.h"

using nlohmann::json;
using namespace quarn::agent;
namespace svc = quarn::service;

namespace {

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  io.run();
  return std::move(*out);
}

// "ok" or the error text.
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message;
}

class NullHost : public svc::ServiceHost {
 public:
  base::Status emit(std::string_view, const json&) override { return {}; }
  base::Status emit_json_text(std::string_view, std::string) override { return {}; }
  base::Result<std::filesystem::path> resource_dir() const override { return base::fail("no resources"); }
  std::shared_ptr<svc::SessionUpdateRecorder> session_recorder() override { return nullptr; }
  std::shared_ptr<svc::ToolCallTracker> tool_call_tracker() override { return nullptr; }
};

}  // namespace

TEST(NewSessionAttempts, ThreeAttemptsApartUnlessTheErrorIsNonRetryable) {
  struct Case {
    const char* name;
    std::vector<std::string> errors;  // one per failing attempt; then success when attempts remain
    std::string expected;             // "ok" or the command's error text
    int attempts;
  };
  const std::vector<Case> cases = {
      {"first attempt succeeds", {}, "ok", 1},
      {"time-out, then success", {"session/new timed out"}, "ok", 2},
      {"two failures, then success", {"channel closed", "Internal error: \"starting\""}, "ok", 3},
      {"three time-outs", {"session/new timed out", "session/new timed out", "session/new timed out"},
       "Failed after 3 attempts: session/new timed out", 3},
      {"the last error is the one named", {"a", "b", "channel closed"}, "Failed after 3 attempts: channel closed", 3},
      {"unknown method", {"Method not found"}, "Method not found", 1},
      {"authentication inside a longer text", {"upstream said: 401 Unauthorized (x)"},
       "upstream said: 401 Unauthorized (x)", 1},
      {"invalid_params", {"Internal error: \"invalid_params\""}, "Internal error: \"invalid_params\"", 1},
      {"a non-retryable text on the second attempt", {"session/new timed out", "Parse error"}, "Parse error", 2},
      // The markers are case-sensitive: this form is not one of them.
      {"invalid params in lower case", {"invalid params", "invalid params", "invalid params"},
       "Failed after 3 attempts: invalid params", 3},
  };
  constexpr auto kDelay = std::chrono::milliseconds(20);
  for (const auto& c : cases) {
    std::vector<std::chrono::steady_clock::time_point> starts;
    auto attempt = [&]() -> boost::asio::awaitable<base::Result<json>> {
      const auto n = starts.size();
      starts.push_back(std::chrono::steady_clock::now());
      if (n < c.errors.size()) co_return base::fail(c.errors[n]);
      co_return json{{"sessionId", "s1"}};
    };
    auto result = run(run_new_session_attempts(attempt, "inst", kDelay));
    EXPECT_EQ(outcome(result), c.expected) << c.name;
    EXPECT_EQ(static_cast<int>(starts.size()), c.attempts) << c.name;
    if (result) {
      EXPECT_EQ(*result, (json{{"sessionId", "s1"}})) << c.name;
    }
    // Every later attempt waits the delay after the one before (a timer never fires early).
    for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], kDelay) << c.name;
  }
}

TEST(NewSessionAttempts, NonRetryableTextsAreCaseSensitiveSubstrings) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Authentication required", true}, {"x auth_required x", true}, {"authentication_error", true},
      {"Invalid bearer token", true},    {"错误: 身份验证失败", true}, {"Invalid params", true},
      {"Parse error at 1", true},        {"method_not_found", true},    {"invalid params", false},
      {"method not found", false},       {"channel closed", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_non_retryable_error(text), expected) << text;
}

TEST(ServiceBridge, AGoneServiceAnswersChannelClosedToEveryCommand) {
  // A service whose sidecar cannot be started takes no commands.
  svc::ServiceOptions options;
  options.sidecar = "/nonexistent/quarn-acp-agent";
  auto service = svc::QuarnService::create(std::make_shared<NullHost>(), options);
  ASSERT_TRUE(service.has_value());
  std::shared_ptr<svc::QuarnService> s = *service;
  EXPECT_EQ(outcome(run(ask(s, svc::Prompt{.agent_instance_id = "i", .session_id = "x", .prompt = {}, .reply = {}}))),
            "channel closed");
  EXPECT_EQ(outcome(run(ask(s, svc::ListAgents{.reply = {}}))), "channel closed");
  EXPECT_EQ(outcome(run(ask(std::shared_ptr<svc::QuarnService>(), svc::Cancel{}))), "channel closed");
  s->shutdown();
}

TEST(ServiceBridge, HandlersWithoutAServiceAnswerLikeAGoneOne) {
  // No application: the same as an application whose service no longer takes commands.
  EXPECT_EQ(outcome(run(service_prompt(nullptr, "i", "s", {}))), "channel closed");
  EXPECT_EQ(outcome(run(service_new_session(nullptr, "i", "a", "/p", {}, std::nullopt))),
            "Failed after 3 attempts: channel closed");
  EXPECT_EQ(outcome(run(set_session_mode("s", "m"))), "set_session_mode is deprecated; use service_set_session_mode");
  // get_session_modes never fails: it falls back to the single "ask" mode.
  auto modes = run(get_session_modes(nullptr, "s"));
  ASSERT_TRUE(modes.has_value());
  EXPECT_EQ(modes->dump(), R"({"current_mode_id":"ask","available_modes":[{"id":"ask","name":"Ask",)"
                           R"("description":"Request permission before making changes"}]})");
}

TEST(ServiceBridge, NewSessionLogsTheEnvironmentsNamesNeverItsValues) {
  const std::vector<std::pair<std::optional<json>, std::string>> cases = {
      {json{{"ANTHROPIC_API_KEY", "sk-ant-secret-1"}, {"BASE_URL", "http://secret-host"}},
       "[QUARN] service_new_session env: Some(2 [ANTHROPIC_API_KEY, BASE_URL])"},
      {json::array({"sk-ant-secret-1"}), "[QUARN] service_new_session env: Some(<not an object>)"},
      {std::nullopt, "[QUARN] service_new_session env: None"},
  };
  for (const auto& [env, line] : cases) {
    quarn::service::testing::LogCapture log;
    (void)run(service_new_session(nullptr, "i", "a", "/p", {}, env));
    EXPECT_EQ(log.matching("service_new_session env:"), std::vector<std::string>{"INFO tarvel_lib " + line});
    EXPECT_FALSE(log.contains("sk-ant-secret-1"));
    EXPECT_FALSE(log.contains("secret-host"));
  }
}

#ifdef QUARN_SIDECAR_BINARY
TEST(ServiceBridge, TheServicesRejectionTextsReachTheCommandUnchanged) {
  char pattern[] = "/tmp/quarn-agent-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path home = std::filesystem::path(pattern) / "home";
  std::filesystem::create_directories(home);
  svc::ServiceOptions options;
  options.sidecar = QUARN_SIDECAR_BINARY;
  options.bundled_agents_target = std::filesystem::path(pattern) / "bundled";
  options.extra_env = {{"HOME", home.string()}};
  auto service = svc::QuarnService::create(std::make_shared<NullHost>(), options);
  ASSERT_TRUE(service.has_value());
  std::shared_ptr<svc::QuarnService> s = *service;

  struct Case {
    std::function<std::string()> call;  // the command's outcome: "ok" or its error text
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[&] { return outcome(run(ask(s, svc::SetSessionMode{.session_id = "never-opened", .mode_id = "m", .reply = {}}))); },
       "no agent mapping for session_id never-opened"},
      {[&] { return outcome(run(ask(s, svc::SetSessionModel{.session_id = "never-opened", .model_id = "m", .reply = {}}))); },
       "no agent type found for session_id never-opened"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected);
  s->shutdown();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
}
#endif

TEST(ReplyForms, ListAgentsAndSessionsAsTheWebUiReadsThem) {
  EXPECT_EQ(list_agents_json({{"a", "a"}, {"b", "p"}, {"", ""}}).dump(), R"([["a","a"],["b","p"],["",""]])");
  EXPECT_EQ(list_agents_json({}).dump(), "[]");

  acp::SessionModeState modes;
  modes.current_mode_id = "code";
  acp::SessionMode plain;
  plain.id = "code";
  plain.name = "Code";
  plain.extra = json{{"unknown", 1}};
  modes.available_modes.push_back(plain);
  acp::SessionModelState models;
  models.current_model_id = "m1";

  svc::NewSessionResult created{"s1", modes, models, json{{"k", 1}}};
  EXPECT_EQ(new_session_json(created).dump(),
            R"({"_meta":{"k":1},"models":{"availableModels":[],"currentModelId":"m1"},)"
            R"("modes":{"availableModes":[{"id":"code","name":"Code"}],"currentModeId":"code"},"sessionId":"s1"})");
  svc::LoadSessionResult loaded{"s2", std::nullopt, std::nullopt};
  EXPECT_EQ(load_session_json(loaded).dump(), R"({"sessionId":"s2"})");

  // The flat list writes an absent description as null; the protocol form leaves it out.
  EXPECT_EQ(session_mode_list_json(modes).dump(),
            R"({"current_mode_id":"code","available_modes":[{"id":"code","name":"Code","description":null}]})");
  acp::SessionModeState empty;
  empty.current_mode_id = "x";
  EXPECT_EQ(session_mode_list_json(empty).dump(), R"({"current_mode_id":"x","available_modes":[]})");
}

TEST(PermissionAnswers, OnlyAnOfferedOptionReachesTheWaitingRequest) {
  boost::asio::io_context io;
  svc::PendingPermissions pending;
  auto [tx, rx] = base::OneShot<std::string>::create(io.get_executor());
  pending.insert("inst", "s", "tc1", {"allow", "reject"}, std::move(tx));

  const std::vector<std::pair<std::string, std::string>> answers = {
      {"never-offered", "Permission option never-offered was not offered for tool_call_id: tc1"},
      {"allow", "ok"},
      {"allow", "No pending permission request found for tool_call_id: tc1"},
  };
  for (const auto& [option, expected] : answers)
    EXPECT_EQ(outcome(respond_to_permission(pending, "claude-code", "s", "tc1", option)), expected) << option;

  std::optional<base::Result<std::string>> got;
  boost::asio::co_spawn(io, rx.receive(), [&](std::exception_ptr, base::Result<std::string> r) { got.emplace(r); });
  io.run();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(outcome(*got), "ok");
  EXPECT_EQ(**got, "allow");
}

TEST(PermissionAnswers, ARequestThatStoppedWaitingIsRemovedOnAnswer) {
  boost::asio::io_context io;
  svc::PendingPermissions pending;
  {
    auto [tx, rx] = base::OneShot<std::string>::create(io.get_executor());
    pending.insert("inst", "s", "tc1", {"allow"}, std::move(tx));
  }  // the waiting side is gone
  EXPECT_EQ(outcome(respond_to_permission(pending, "a", "s", "tc1", "allow")), "Permission request receiver was dropped");
  EXPECT_EQ(outcome(respond_to_permission(pending, "a", "s", "tc1", "allow")),
            "No pending permission request found for tool_call_id: tc1");
}
