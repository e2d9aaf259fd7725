// The agent service's command channel while the service thread is still starting: 64 commands
// wait in it, a 65th sender waits for a place instead of failing, and once the service takes
// commands it takes them in the order sent and answers each call when that call's own work ends.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "tests/service/service_test_support.h"

namespace fs = std::filesystem;
using namespace quarn::service;
using namespace quarn::service::testing;
using nlohmann::json;

namespace {

// The service thread asks for the resource folder first thing, before it starts the sidecar or
// takes a command; this host holds that question until the test opens the gate.
class GatedHost : public RecordingHost {
 public:
  base::Result<fs::path> resource_dir() const override {
    std::unique_lock lock(gate_mutex_);
    gate_.wait(lock, [this] { return open_; });
    return RecordingHost::resource_dir();
  }
  void open() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }

 private:
  mutable std::mutex gate_mutex_;
  mutable std::condition_variable gate_;
  bool open_ = false;
};

// The agent ids of the quarn/initialize requests that reached the sidecar, in arrival order.
std::vector<std::string> initialized_agents(const fs::path& traffic) {
  std::vector<std::string> out;
  std::ifstream in(traffic, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const auto message = json::parse(line, nullptr, false);
    if (!message.is_object() || !message.value("method", "").ends_with("quarn/initialize")) continue;
    out.push_back(message["params"]["_meta"].value("quarn/agentId", ""));
  }
  return out;
}

}  // namespace

TEST(ServiceCommandQueue, WhileTheServiceStartsSixtyFourWaitTheNextSenderWaitsAndAllAreTakenInOrder) {
  TempHome home;
  const fs::path traffic = home.dir / "traffic.jsonl";
  auto host = std::make_shared<GatedHost>();
  ServiceOptions options;
  options.sidecar = QUARN_SCRIPTED_SIDECAR;
  options.bundled_agents_target = home.dir / "bundled-agents";
  options.extra_env = {{"QUARN_SCRIPTED_TRAFFIC", traffic.string()}};
  auto created = QuarnService::create(host, options);
  ASSERT_TRUE(created.has_value());
  std::shared_ptr<QuarnService> service = *created;
  // Whatever happens below, the service thread is not left waiting at the gate.
  struct OpenAtEnd {
    std::shared_ptr<GatedHost> host;
    ~OpenAtEnd() { host->open(); }
  } open_at_end{host};

  // The scripted sidecar never answers the first one (agent "slow"); every other call is answered
  // with an instance id made from its own agent id.
  constexpr int kCalls = 65;
  std::vector<std::string> agents;
  for (int i = 0; i < kCalls; ++i) agents.push_back(i == 0 ? "slow" : "agent-" + std::to_string(i));

  using Reply = base::Result<acp::InitializeResponse>;
  boost::asio::io_context io;
  int sent = 0;
  int answered = 0;
  std::vector<std::optional<base::Result<Reply>>> replies(kCalls);
  auto await_reply = [&](int i, base::OneShot<Reply>::Receiver rx) -> boost::asio::awaitable<void> {
    auto reply = co_await rx.receive();
    replies[static_cast<std::size_t>(i)].emplace(std::move(reply));
    ++answered;
  };
  // One send after the other, each through the service's own send step, as request() does it.
  auto send_all = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < kCalls; ++i) {
      auto [tx, rx] = base::OneShot<Reply>::create(io.get_executor());
      boost::asio::co_spawn(io, await_reply(i, std::move(rx)), boost::asio::detached);
      ServiceCommand command(InitializeAgent{.agent_id = agents[static_cast<std::size_t>(i)], .reply = std::move(tx)});
      auto sending = service->queue_command(std::move(command));
      const bool queued = co_await std::move(sending);
      EXPECT_TRUE(queued) << "send " << i;
      ++sent;
    }
  };
  boost::asio::co_spawn(io, send_all(), boost::asio::detached);

  // Every send that can complete without the service completes on this thread; the service takes
  // nothing while its start-up waits at the gate, so what is left waiting now stays waiting.
  while (io.poll() > 0) {
  }
  EXPECT_EQ(sent, 64);
  EXPECT_EQ(answered, 0);

  host->open();
  // The 65th send gets its place once the service takes commands; the first call stays unanswered.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < kCalls - 1 && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sent, kCalls);
  EXPECT_FALSE(replies[0].has_value()) << "the call whose work never ended was answered";
  for (int i = 1; i < kCalls; ++i) {
    const auto& reply = replies[static_cast<std::size_t>(i)];
    ASSERT_TRUE(reply.has_value()) << "call " << i << " was not answered";
    ASSERT_TRUE(reply->has_value()) << "call " << i << ": " << reply->error().message;
    ASSERT_TRUE(reply->value().has_value()) << "call " << i << ": " << reply->value().error().message;
    const auto& meta = reply->value()->meta;
    ASSERT_TRUE(meta.has_value()) << "call " << i;
    EXPECT_EQ((*meta)["quarn/agentInstanceId"], "inst-" + agents[static_cast<std::size_t>(i)]) << "call " << i;
  }
  // The sidecar got the requests in the order of the sends, the one sent while the channel was
  // full last.
  EXPECT_EQ(initialized_agents(traffic), agents);

  const auto pid = service->sidecar_pid();
  service->shutdown();
  if (pid) {
    EXPECT_TRUE(eventually([&] { return process_gone(*pid); }));
  }
  // The unanswered call ends with the sidecar: an error, not a hang.
  while (!replies[0].has_value() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(replies[0].has_value());
  EXPECT_FALSE(replies[0]->has_value() && replies[0]->value().has_value());
}
