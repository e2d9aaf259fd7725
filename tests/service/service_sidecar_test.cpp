// The agent service against the real sidecar program: start in a process job, the fate of
// commands when the sidecar dies, time limits, and a shutdown that leaves nothing behind.
#include <signal.h>

#include <string>

#include "quarn/service/tests/log_capture.h"
#include "tests/service/service_test_support.h"

namespace fs = std::filesystem;
using namespace quarn::service;
using namespace quarn::service::testing;

namespace {

std::shared_ptr<QuarnService> start_service(const TempHome& home, fs::path sidecar, CommandLimits limits = {}) {
  auto host = std::make_shared<RecordingHost>();
  ServiceOptions options;
  options.sidecar = std::move(sidecar);
  options.limits = limits;
  options.bundled_agents_target = home.dir / "bundled-agents";
  auto service = QuarnService::create(host, options);
  EXPECT_TRUE(service.has_value());
  return service ? *service : nullptr;
}

}  // namespace

TEST(ServiceWithRealSidecar, CommandsFailWithTheConnectionsTextOnceTheSidecarDies) {
  TempHome home;
  auto service = start_service(home, QUARN_SIDECAR_BINARY);
  // The sidecar answers.
  auto agents = call(*service, ListAgents{});
  ASSERT_TRUE(agents.has_value()) << agents.error().message;
  EXPECT_FALSE(agents->empty());
  ASSERT_TRUE(service->sidecar_pid().has_value());
  const pid_t pid = *service->sidecar_pid();

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Every later request fails at once, whatever its time limit.
  for (int i = 0; i < 2; ++i) {
    auto later = call(*service, InitializeAgent{.agent_id = "claude-code", .reply = {}});
    ASSERT_FALSE(later.has_value());
    EXPECT_NE(later.error().message.find("server shut down unexpectedly"), std::string::npos) << later.error().message;
  }
  // No second sidecar was started.
  EXPECT_EQ(service->sidecar_pid(), pid);
  service->shutdown();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

// A sidecar that dies is reaped as it ends, not at shutdown: no zombie of it stays for the rest of
// the run. Shutdown still answers as for a live one.
TEST(ServiceWithRealSidecar, ADeadSidecarIsReapedAtOnceAndShutdownStillAnswers) {
  TempHome home;
  LogCapture log;
  auto service = start_service(home, QUARN_SIDECAR_BINARY);
  ASSERT_TRUE(call(*service, ListAgents{}).has_value());
  ASSERT_TRUE(service->sidecar_pid().has_value());
  const pid_t pid = *service->sidecar_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_EQ(service->sidecar_pid(), pid);
  service->shutdown();
  EXPECT_FALSE(service->sidecar_pid().has_value());
  EXPECT_EQ(log.matching("[QUARN] Successfully terminated Job Object for PID " + std::to_string(pid)).size(), 1u);
}

TEST(ServiceWithRealSidecar, ShutdownEndsTheSidecarOnceAndLeavesNoProcess) {
  TempHome home;
  auto service = start_service(home, QUARN_SIDECAR_BINARY);
  ASSERT_TRUE(eventually([&] { return service->sidecar_pid().has_value(); }));
  const pid_t pid = *service->sidecar_pid();
  EXPECT_FALSE(process_gone(pid));
  service->shutdown();
  service->shutdown();  // the exit path after the close path: nothing more happens
  EXPECT_FALSE(service->sidecar_pid().has_value());
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  // The sidecar's process group is gone as well.
  EXPECT_TRUE(eventually([&] { return ::kill(-pid, 0) != 0; }));

  auto after = call(*service, ListAgents{});
  ASSERT_FALSE(after.has_value());
  EXPECT_NE(after.error().message.find("server shut down unexpectedly"), std::string::npos) << after.error().message;
}

TEST(ServiceWithRealSidecar, AShutdownBeforeTheSidecarStartedEndsItOnceItHas) {
  TempHome home;
  LogCapture log;
  // The shutdown of a window closed at once: the service thread is still preparing the start.
  auto service = start_service(home, QUARN_SCRIPTED_SIDECAR);
  service->shutdown();
  std::string spawned;
  ASSERT_TRUE(eventually([&] {
    const auto lines = log.matching("[QUARN] quarn-acp-agent spawned (pid=");
    if (!lines.empty()) spawned = lines[0];
    return !spawned.empty();
  }));
  const auto at = spawned.find("pid=") + 4;
  const pid_t pid = static_cast<pid_t>(std::stol(spawned.substr(at)));
  // Whichever came first, no sidecar is left running, and the service holds none.
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  EXPECT_FALSE(service->sidecar_pid().has_value());
  auto after = call(*service, ListAgents{});
  EXPECT_FALSE(after.has_value());
}

TEST(ServiceWithRealSidecar, ASidecarThatCannotStartClosesTheChannel) {
  TempHome home;
  auto service = start_service(home, home.dir / "no-such-sidecar");
  auto r = call(*service, ListAgents{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "channel closed");
  EXPECT_FALSE(service->sidecar_pid().has_value());
  service->shutdown();
}

TEST(SidecarEnvironment, FlagsAgentsFolderAndPath) {
  const std::vector<std::pair<std::string, std::string>> inherited{{"PATH", "/usr/bin:/bin"}, {"QUARN_DEBUG", "0"}, {"X", "y"}};
  auto env = sidecar_environment(inherited, fs::path("/opt/node/bin"), fs::path("/h/.quarn/bundled-agents"));
  const auto get = [&](const std::string& k) -> std::optional<std::string> {
    for (const auto& [n, v] : env)
      if (n == k) return v;
    return std::nullopt;
  };
  EXPECT_EQ(get("QUARN_DEBUG"), "1");
  EXPECT_EQ(get("USE_LOCAL_CODEX"), "1");
  EXPECT_EQ(get("QUARN_ENABLE_MODEL_PROXY"), "1");
  EXPECT_EQ(get("QUARN_BUNDLED_AGENTS_DIR"), "/h/.quarn/bundled-agents");
  EXPECT_EQ(get("PATH"), "/opt/node/bin:/usr/bin:/bin");
  EXPECT_EQ(get("X"), "y");

  auto no_node = sidecar_environment(inherited, std::nullopt, std::nullopt);
  for (const auto& [n, v] : no_node) {
    if (n == "PATH") {
      EXPECT_EQ(v, "/usr/bin:/bin");
    }
    EXPECT_NE(n, "QUARN_BUNDLED_AGENTS_DIR");
  }
  auto nothing = sidecar_environment({}, std::nullopt, std::nullopt);
  for (const auto& [n, v] : nothing) EXPECT_NE(n, "PATH");
}
