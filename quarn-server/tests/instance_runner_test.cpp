// The runner of one instance whose agent process ends on its own, with its model proxy: the test
// plays the hub's message loop and holds the exit update's relay open to look at the proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "acp-ext/notifications.h"
#include "model-proxy/model_proxy.h"
#include "platform/process_job.h"
#include "quarn-server/instance.h"
#include "quarn-server/instance_runner.h"

namespace quarn_server {
namespace {

namespace asio = boost::asio;

// Whether something on 127.0.0.1:port takes a connection and answers an HTTP request with a
// status line (the proxy refuses a stranger's request, but it answers).
bool answers_http(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char head[16] = {};
      std::size_t got = 0;
      for (ssize_t n; got < 9 && (n = ::read(fd, head + got, 9 - got)) > 0;) got += static_cast<std::size_t>(n);
      answered = got == 9 && std::string(head, 9) == "HTTP/1.1 ";
    }
  }
  ::close(fd);
  return answered;
}

TEST(InstanceRunner, TheExitUpdateIsRelayedBeforeTheModelProxyShutsDown) {
  const acp_ext::AgentInstanceId id("00112233445566778899aabbccddeeff");
  ServerState state(false, "/nonexistent", 0);
  asio::io_context hub;  // the hub's message loop, played on this thread

  // The proxy serves on a runtime of its own, as on the sidecar's shared one.
  asio::io_context shared;
  auto work = asio::make_work_guard(shared);
  std::thread shared_thread([&] { shared.run(); });
  auto config = model_proxy::initial_proxy_config(std::nullopt);
  ASSERT_TRUE(config);
  auto proxy = model_proxy::model_proxy_new(std::move(*config));
  auto listener = model_proxy::bind_model_proxy_listener(shared.get_executor());
  ASSERT_TRUE(listener);
  const std::uint16_t port = listener->port;
  auto served = asio::co_spawn(shared, model_proxy::run_model_proxy_server(std::move(*listener), id.str(), proxy),
                               asio::use_future);
  ASSERT_TRUE(answers_http(port));

  // An agent that ends at once with code 3.
  quarn_platform::ProcessSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "exit 3"};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  quarn_platform::ChildPipes pipes;
  auto child = quarn_platform::ProcessJob::start(spec, pipes);
  ASSERT_TRUE(child);
  ::close(pipes.stderr_fd);

  auto [messages, messages_rx] = AgentMessageChannel::create(hub.get_executor(), kAgentMessageCapacity);
  auto [requests, requests_rx] = InstanceRequestChannel::create(hub.get_executor(), kInstanceQueueCapacity);
  auto [cancels, cancels_rx] = CancelRequestChannel::create(hub.get_executor(), kInstanceQueueCapacity);
  auto instance = std::make_shared<AgentInstance>();
  instance->id = id;
  instance->requests = requests;
  instance->cancels = cancels;
  instance->thread = std::make_shared<InstanceThread>();
  state.state_insert_instance(id, instance);

  RunnerInputs inputs{state, std::move(messages), id, *child, pipes.stdin_fd, pipes.stdout_fd, std::move(requests_rx),
                      std::move(cancels_rx), instance->thread, proxy, nullptr};
  instance.reset();
  start_instance_thread(std::move(inputs));

  auto next = asio::co_spawn(hub, messages_rx.receive(), asio::use_future);
  while (next.wait_for(std::chrono::seconds(0)) != std::future_status::ready) hub.run_one();
  auto message = next.get();
  ASSERT_TRUE(message);
  auto* update = std::get_if<AgentMessage::ExtNotification>(&message->kind);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->method, acp_ext::kAgentInstanceUpdateMethod);
  EXPECT_NE(update->params.text.find(R"("exitCode":3)"), std::string::npos) << update->params.text;

  // While the update is on its way the agent's proxy still serves; once it is out, the proxy goes.
  EXPECT_TRUE(answers_http(port));
  EXPECT_NE(served.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  update->reply.send(base::Status{});
  served.wait();
  EXPECT_FALSE(answers_http(port));

  wait_for_instance_threads(10'000);
  EXPECT_EQ(state.state_get_instance(id), nullptr);
  work.reset();
  shared.stop();
  shared_thread.join();
}

}  // namespace
}  // namespace quarn_server
