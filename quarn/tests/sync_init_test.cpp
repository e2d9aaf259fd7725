// The synchronous start-up on a real application (a private X display and home, as the command
// table's tests have them): without a shipped sidecar it takes the fallback and completes, and
// without a local data folder it goes on without the secret store.
#include "quarn/sync_init.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "quarn/commands/tests/test_app.h"
#include "quarn/framework/plugins/secret_store_plugin.h"
#include "quarn/service/tests/log_capture.h"
#include "quarn/shutdown.h"

namespace quarn {
namespace {

using commands::testing::AppEnvironment;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

TEST(SyncInitialize, WithoutTheShippedSidecarOrALocalDataFolderStartUpCompletes) {
  AppEnvironment environment;
  environment.SetUp();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  auto app = AppEnvironment::app();
  const auto resources = AppEnvironment::root() / "resources-without-sidecar";
  std::filesystem::create_directories(resources);
  ::setenv("QUARN_RESOURCE_DIR", resources.c_str(), 1);

  {
    service::testing::LogCapture log;
    register_secret_store(*app, base::fail("cannot resolve the home folder"));
    const auto lines = log.lines();
    EXPECT_TRUE(has_line(lines, "ERROR tarvel_lib ❌ Failed to resolve app local data path: cannot resolve the home folder"))
        << ::testing::PrintToString(lines);
    EXPECT_TRUE(has_line_starting(lines, "WARN tarvel_lib [INIT] Continuing without the secret store"));
    EXPECT_EQ(app->plugin<framework::SecretStorePlugin>(), nullptr);
  }

  service::testing::LogCapture log;
  const SyncInitResult started = sync_initialize(*app);
  const auto lines = log.lines();
  EXPECT_TRUE(has_line_starting(lines, "WARN tarvel_lib [QUARN] Resource binary not found")) << ::testing::PrintToString(lines);
  EXPECT_NE(started.sidecar.parent_path(), resources / "binaries") << started.sidecar;
  EXPECT_FALSE(started.sidecar.empty());
  EXPECT_TRUE(has_line(lines, "INFO tarvel_lib [INIT] ✅ Synchronous initialization completed!"));
  // With its local data folder the store is set up.
  EXPECT_TRUE(has_line(lines, "INFO tarvel_lib [INIT] ✅ Secret store initialized"));
  EXPECT_NE(app->plugin<framework::SecretStorePlugin>(), nullptr);

  if (auto service = app->try_state<ServiceShutdown>()) service->shutdown();
  ::unsetenv("QUARN_RESOURCE_DIR");
  environment.TearDown();
}

}  // namespace
}  // namespace quarn
