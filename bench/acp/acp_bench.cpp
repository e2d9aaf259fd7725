// Throughput of acp/ over a pipe pair, our client against our agent, each in its own process as
// in production (the agent is this program started again with "agent").
//
//   acp_bench [requests N] [notifications N] [rounds N]
//
// Workloads, the same as bench/acp/sdk_pair.mjs runs for the SDK pair:
//   requests       N session/set_mode requests, one after the other (each waits for its reply)
//   notifications  one session/prompt "notify:N": the agent sends N agent_message_chunk updates,
//                  then answers; the time runs until the client has the answer, by which point
//                  every update has been read and handled
//   raw            N round trips of a 100-byte line between two processes over the same kind of
//                  pipe pair with plain blocking read and write: the limit the machine sets for
//                  processes that sleep until data comes, with no protocol at all (our connections
//                  poll briefly for an expected answer instead, so their requests can go faster)
// Each workload runs `rounds` times; the median rate is printed as one JSON line, with the rate of
// each round.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "acp/agent_side.h"
#include "acp/client_side.h"
#include "base/json_writer.h"

extern char** environ;

namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The agent

class BenchAgent : public acp::AgentHandler {
 public:
  std::optional<acp::AgentSideConnection> connection;

  awaitable<base::Result<acp::InitializeResponse>> initialize(acp::InitializeRequest) override {
    co_return acp::InitializeResponse{};
  }
  awaitable<base::Result<acp::AuthenticateResponse>> authenticate(acp::AuthenticateRequest) override {
    co_return acp::AuthenticateResponse{};
  }
  awaitable<base::Result<acp::NewSessionResponse>> new_session(acp::NewSessionRequest) override {
    acp::NewSessionResponse r;
    r.session_id = "bench";
    co_return r;
  }
  awaitable<base::Result<acp::SetSessionModeResponse>> set_session_mode(acp::SetSessionModeRequest) override {
    co_return acp::SetSessionModeResponse{};
  }
  awaitable<base::Result<acp::PromptResponse>> prompt(acp::PromptRequest request) override {
    const std::string text = request.prompt.empty() ? "" : request.prompt[0].value("text", "");
    const long n = text.rfind("notify:", 0) == 0 ? std::strtol(text.c_str() + 7, nullptr, 10) : 0;
    acp::SessionNotification update;
    update.session_id = request.session_id;
    update.update = nlohmann::json{{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "x"}}}};
    // Fetched once, outside the post: an executor temporary inside a co_await expression is one
    // that g++ 12 may destroy twice.
    const auto ex = co_await asio::this_coro::executor;
    for (long i = 0; i < n; ++i) {
      (void)connection->session_update(update);
      // Give the writer a turn now and then, so that lines leave in batches while more are made.
      if (i % 64 == 63) co_await asio::post(ex, asio::use_awaitable);
    }
    acp::PromptResponse r;
    r.stop_reason = "end_turn";
    co_return r;
  }
  awaitable<base::Status> cancel(acp::CancelNotification) override { co_return base::Status{}; }
};

// The echo side of the raw round trips: reads one line, writes it back, until the input ends.
int run_echo() {
  char buf[4096];
  for (;;) {
    const ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) return 0;
    if (write(1, buf, static_cast<std::size_t>(n)) != n) return 1;
  }
}

int run_agent() {
  asio::io_context io(1);
  auto agent = std::make_shared<BenchAgent>();
  auto conn = acp::AgentSideConnection::open(io.get_executor(), 0, 1, agent);
  if (!conn) return 2;
  agent->connection = *conn;
  asio::co_spawn(io, [agent, c = *conn]() -> awaitable<void> {
    (void)co_await c.run();
    agent->connection.reset();
  }, asio::detached);
  io.run();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The client

// Handles each update as the desktop program's client role does with a chunk: the event text
// for the page written from the notification, the kind looked at, and the chunk's text read out
// for the session history.
class CountingClient : public acp::ClientHandler {
 public:
  long updates = 0;
  std::size_t event_bytes = 0;
  std::size_t text_bytes = 0;
  awaitable<base::Status> session_update(acp::SessionNotification n) override {
    std::string event;
    event.reserve(n.update.text().size() + n.session_id.size() + 64);
    event.append("{\"agentId\":");
    base::json::write_string("bench", event);
    event.append(",\"response\":");
    base::json::write_record(n, event);
    event.push_back('}');
    event_bytes += event.size();
    if (n.update.kind() == "agent_message_chunk") text_bytes += n.update.text_content().value_or(std::string()).size();
    ++updates;
    co_return base::Status{};
  }
  awaitable<base::Result<acp::RequestPermissionResponse>> request_permission(acp::RequestPermissionRequest) override {
    co_return base::fail("not served");
  }
};

struct Child {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;
};

Child start_self(const char* self, const char* mode) {
  int in[2];
  int out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  Child c;
  if (posix_spawn(&c.pid, self, &actions, nullptr, argv, environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  c.to_child = in[1];
  c.from_child = out[0];
  return c;
}

double raw_round_trips(const char* self, long n, int rounds) {
  const Child child = start_self(self, "echo");
  const std::string line(99, 'r');
  const std::string message = line + "\n";
  std::vector<double> rates;
  char buf[4096];
  for (int round = 0; round < rounds; ++round) {
    const auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
      if (write(child.to_child, message.data(), message.size()) != static_cast<ssize_t>(message.size())) std::abort();
      std::size_t got = 0;
      while (got < message.size()) {
        const ssize_t r = read(child.from_child, buf, sizeof buf);
        if (r <= 0) std::abort();
        got += static_cast<std::size_t>(r);
      }
    }
    const std::chrono::duration<double> dt = Clock::now() - t0;
    rates.push_back(static_cast<double>(n) / dt.count());
  }
  close(child.to_child);
  close(child.from_child);
  int status = 0;
  waitpid(child.pid, &status, 0);
  std::sort(rates.begin(), rates.end());
  return rates[rates.size() / 2];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

awaitable<void> workload(acp::ClientSideConnection c, std::shared_ptr<CountingClient> counter, long requests,
                         long notifications, int rounds, std::vector<double>& request_rates,
                         std::vector<double>& notification_rates) {
  // Requests are named locals moved in: g++ 12 mishandles record temporaries and copies passed by
  // value to a coroutine inside co_await.
  acp::InitializeRequest init;
  (void)co_await c.initialize(std::move(init));
  acp::NewSessionRequest ns;
  ns.cwd = "/tmp";
  auto session = co_await c.new_session(std::move(ns));
  if (!session) std::abort();
  for (int round = 0; round < rounds; ++round) {
    acp::SetSessionModeRequest mode;
    mode.session_id = session->session_id;
    mode.mode_id = "code";
    const auto t0 = Clock::now();
    for (long i = 0; i < requests; ++i) {
      auto request = mode;
      auto r = co_await c.set_session_mode(std::move(request));
      if (!r) std::abort();
    }
    const std::chrono::duration<double> dt = Clock::now() - t0;
    request_rates.push_back(static_cast<double>(requests) / dt.count());

    acp::PromptRequest prompt;
    prompt.session_id = session->session_id;
    prompt.prompt.push_back({{"type", "text"}, {"text", "notify:" + std::to_string(notifications)}});
    counter->updates = 0;
    counter->text_bytes = 0;
    const auto t1 = Clock::now();
    auto answer = co_await c.prompt(std::move(prompt));
    const std::chrono::duration<double> dn = Clock::now() - t1;
    if (!answer || counter->updates != notifications || counter->text_bytes != static_cast<std::size_t>(notifications)) {
      std::abort();
    }
    notification_rates.push_back(static_cast<double>(notifications) / dn.count());
  }
  c.rpc().close();
}

long arg_value(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::strtol(argv[i + 1], nullptr, 10);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::strcmp(argv[1], "agent") == 0) return run_agent();
  if (argc > 1 && std::strcmp(argv[1], "echo") == 0) return run_echo();

  const long requests = arg_value(argc, argv, "requests", 20000);
  const long notifications = arg_value(argc, argv, "notifications", 200000);
  const int rounds = static_cast<int>(arg_value(argc, argv, "rounds", 5));

  // The program's own path, read once: a profiler that runs this program (valgrind) cannot run
  // "/proc/self/exe" itself.
  char self[4096];
  const ssize_t self_size = readlink("/proc/self/exe", self, sizeof self - 1);
  if (self_size <= 0) return 2;
  self[self_size] = '\0';
  const double raw = raw_round_trips(self, requests, rounds);
  const Child child = start_self(self, "agent");
  asio::io_context io(1);
  auto counter = std::make_shared<CountingClient>();
  auto conn = acp::ClientSideConnection::open(io.get_executor(), child.from_child, child.to_child, counter);
  if (!conn) return 2;
  std::vector<double> request_rates;
  std::vector<double> notification_rates;
  asio::co_spawn(io, [c = *conn]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
  asio::co_spawn(io, workload(*conn, counter, requests, notifications, rounds, request_rates, notification_rates),
                 asio::detached);
  io.run();
  int status = 0;
  waitpid(child.pid, &status, 0);
  const auto rates = [](const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i == 0 ? "" : ",") + std::to_string(std::lround(v[i]));
    return out + "]";
  };
  std::printf("{\"pair\":\"quarn acp\",\"requests_per_s\":%.0f,\"notifications_per_s\":%.0f,"
              "\"raw_round_trips_per_s\":%.0f,\"request_rates\":%s,\"notification_rates\":%s}\n",
              median(request_rates), median(notification_rates), raw, rates(request_rates).c_str(),
              rates(notification_rates).c_str());
  return 0;
}
