// The road from the agent service to the tracking: session updates as the sidecar delivers them
// reach the desktop client role, which hands tool calls to the ToolCallTracker that the program
// registers; a completed call's files are backed up and reported.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/blocking_pool.h"
#include "quarn/service/client_role.h"
#include "quarn/service/pending_permissions.h"
#include "quarn/service/routing.h"
#include "quarn/service/tests/test_host.h"
#include "quarn/tracking/tracking_host.h"

using namespace quarn::tracking;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Binary mode keeps the bytes as written. A file that cannot be opened reads as an empty string,
// so a missing backup shows up as a text mismatch rather than an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The tracking's events go where the service's go, as in the program.
class ForwardingHost : public TrackingHost {
 public:
  // Keeps a reference only, so the service host must stay alive for as long as events are emitted
  // through this object.
  explicit ForwardingHost(quarn::service::ServiceHost& to) : to_(to) {}
  base::Status emit(std::string_view event, const json& payload) override { return to_.emit(event, payload); }
  boost::asio::thread_pool& blocking_pool() override { return pool_; }

 private:
  quarn::service::ServiceHost& to_;
  boost::asio::thread_pool pool_{1};
};

class ClientRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X's in place with
    // the name it created.
    char pattern[] = "/tmp/quarn-client-road-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Event paths are compared as text with paths built from dir_, so symbolic links in the
    // temporary path are resolved first.
    dir_ = fs::canonical(pattern);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "ws");
    // Copied into a string before setenv runs, because the pointer from getenv may not survive a
    // change to the variable.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    // The tracker's callback and tracking_ share this one host, so the watcher's first scan and
    // the tool calls use the same pool and the same event sink.
    auto tracking = std::make_shared<ForwardingHost>(host_);
    host_.tracker = make_tool_call_tracker(watcher_, [tracking] { return tracking; });
    tracking_ = tracking;
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Runs the client's coroutine to its result before returning, so a test can look at the events
  // right after the call. A failed assertion leaves only this helper; the test body goes on with
  // the failure recorded.
  void update(json u) {
    acp::SessionNotification n;
    n.session_id = "session-1";
    n.update = std::move(u);
    ASSERT_TRUE(quarn::service::testing::run_to_end(io_, client_.session_update(std::move(n))).has_value());
  }
  std::vector<std::string> tracking_events() {
    std::vector<std::string> out;
    std::lock_guard lock(host_.mutex);
    for (const auto& [name, payload] : host_.events) {
      // Other events recorded by the host are skipped, so only the tracking's own reports count
      // towards the expected lists.
      if (name == "file-backup-created" || name == "file-deleted") out.push_back(name + " " + payload["filePath"].get<std::string>());
    }
    return out;
  }

  fs::path dir_;
  std::optional<std::string> old_home_;
  // Order matters from here on: client_ is built from the io context, pool, host, routing and
  // permissions, so they are declared before it and destroyed after it.
  boost::asio::io_context io_;
  base::BlockingPool pool_{1};
  quarn::service::testing::RecordingHost host_;
  std::shared_ptr<quarn::service::RoutingMaps> routing_ = std::make_shared<quarn::service::RoutingMaps>();
  quarn::service::PendingPermissions permissions_;
  quarn::service::TarvelClient client_{io_.get_executor(), pool_, host_, routing_, permissions_};
  AcpFileWatcherService watcher_{{.cooldown = std::chrono::milliseconds(0), .cache_capacity = 64}};
  std::shared_ptr<TrackingHost> tracking_;
};

}  // namespace

TEST_F(ClientRoadTest, AnAgentsDeleteAndItsLaterEditReachTheBackups) {
  const auto gone = dir_ / "ws/gone.txt";
  const auto edited = dir_ / "ws/src/edited.c";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // watching starts.
  std::ofstream(gone) << "the agent deletes this\n";
  fs::create_directories(edited.parent_path());
  std::ofstream(edited) << "int x;\n";
  std::ofstream(dir_ / "ws/src/other.c") << "int other;\n";
  ASSERT_TRUE(quarn::service::testing::run_to_end(io_, watcher_.start_watching("session-1", (dir_ / "ws").string(),
                                                                              tracking_->blocking_pool()))
                  .has_value());

  // A delete, announced with its location, then reported running and completed.
  update({{"sessionUpdate", "tool_call"}, {"toolCallId", "call-rm"}, {"title", "rm"}, {"kind", "delete"},
          {"status", "pending"}, {"locations", json::array({{{"path", gone.string()}}})}});
  update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-rm"}, {"status", "in_progress"}});
  // The file is gone before the completed report arrives, so the backup checked below can only
  // hold text that was read earlier.
  fs::remove(gone);
  EXPECT_TRUE(tracking_events().empty());
  update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-rm"}, {"status", "completed"}});
  ASSERT_EQ(tracking_events(), (std::vector<std::string>{"file-backup-created " + gone.string(),
                                                         "file-deleted " + gone.string()}));
  const auto backup = host_.payloads("file-backup-created")[0]["backupFilePath"].get<std::string>();
  EXPECT_EQ(read_all(backup), "the agent deletes this\n");

  // An edit announced with one file (named twice, written two ways) whose later update names
  // another: the cache keeps the announced locations, so the completed report backs up the
  // announced file once and leaves the file only the update named alone.
  const auto other = dir_ / "ws/src/other.c";
  // The second path is relative to the watched folder and resolves to the same src/edited.c as the
  // first, absolute one.
  update({{"sessionUpdate", "tool_call"}, {"toolCallId", "call-edit"}, {"title", "Edit"}, {"kind", "edit"},
          {"locations", json::array({{{"path", edited.string()}, {"line", 3}}, {{"path", "src/../src/edited.c"}}})}});
  update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-edit"},
          {"locations", json::array({{{"path", other.string()}}})}});
  std::ofstream(edited, std::ios::trunc) << "int y;\n";
  std::ofstream(other, std::ios::trunc) << "int changed;\n";
  update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "call-edit"}, {"status", "completed"}});
  const auto events = tracking_events();
  // Two events come from the delete and one from the edit. A fourth would mean that edited.c was
  // backed up twice or that other.c was reported.
  ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[2], "file-backup-created " + edited.string());
  for (const auto& p : host_.payloads("file-backup-created")) EXPECT_EQ(p["backupType"], "EDIT");
  // Index 1 is the edit's backup, after the delete's at index 0. It must hold the text from before
  // the overwrite.
  EXPECT_EQ(read_all(host_.payloads("file-backup-created")[1]["backupFilePath"].get<std::string>()), "int x;\n");
}
