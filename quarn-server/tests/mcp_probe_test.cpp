/*
 * Runs the MCP server probe against real loopback sockets. A Stub serves a canned answer from its
 * own thread and records the request heads it reads, RefusedPort supplies an address that refuses
 * connections, and small builders make the JSON entries. The tests hand entries to the probe and
 * compare the verdicts or the kept list with what was expected, and in places with what the stubs
 * saw. The recorded heads are shared between the stub's thread and the test under a mutex.
 */
#include "quarn-server/mcp_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using quarn_server::McpProbeClient;

// A loopback HTTP stub on a free port. It reads each request head and then answers with
// `response` and closes, or, with an empty response, holds the connection open without a word
// (`hold` also keeps it open after answering, as a server streaming a body would).
class Stub {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for url(). The
  // socket listens and the stop pipe exists before the thread starts, so a client may connect as
  // soon as the constructor returns: its connection waits in the backlog until accepted.
  explicit Stub(std::string response, bool hold = false) : response_(std::move(response)), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The byte wakes the thread from poll. It is not read back, so the pipe stays readable and one
  // byte ends both the inner read loop and the accept loop. The join has to come before the
  // closes, because the thread uses these descriptors and appends to held_ until it ends.
  ~Stub() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  int port() const { return port_; }
  std::string url(std::string_view rest = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, rest); }
  // Returns a copy made under the lock, as the serving thread may still append.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Waits for `fd` to be readable; false once the stub is told to stop.
  bool readable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // With no timeout, poll returns below zero here on an error such as an interrupting signal,
    // and is simply called again.
    while (::poll(fds, 2, -1) < 0) {
    }
    // Stop wins even when fd has data as well. A peer that hung up also counts as readable; the
    // read that follows then returns 0 and ends the loop there.
    return (fds[1].revents & POLLIN) == 0;
  }

  // Takes connections one after another, so a client that sends half a head keeps later ones
  // waiting until it finishes, hangs up or the stub is stopped.
  void serve() {
    while (readable(listener_)) {
      int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      std::string head;
      char buf[4096];
      // A head can arrive in several pieces, so reading goes on until the blank line that ends it.
      // After a hang-up or stop, what came so far is still recorded.
      while (head.find("\r\n\r\n") == std::string::npos && readable(conn)) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        // Recorded before the answer goes out, so a test that has its verdict from this answer is
        // sure to find the request in requests().
        requests_.push_back(head);
      }
      // MSG_NOSIGNAL turns a client that has already gone into a failed send; without it SIGPIPE
      // could end the whole test process.
      if (!response_.empty()) (void)!::send(conn, response_.data(), response_.size(), MSG_NOSIGNAL);
      if (response_.empty() || hold_) {
        held_.push_back(conn);
      } else {
        ::close(conn);
      }
    }
  }

  std::string response_;
  bool hold_;
  int listener_ = -1;
  int port_ = 0;
  // The thread polls the read end [0]; the destructor writes to [1].
  int stop_[2] = {-1, -1};
  // Connections kept open on purpose. The thread fills this and the destructor empties it after
  // the join, so it needs no lock.
  std::vector<int> held_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Builds a complete answer without a body. The reason phrase is the same for all statuses, so a
// verdict has to come from the number.
std::string answer(int status) {
  return fmt::format("HTTP/1.1 {} Whatever\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status);
}

// A loopback port where nothing listens: bound (so nobody else takes it) but never listening.
class RefusedPort {
 public:
  RefusedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusedPort() { ::close(fd_); }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The header value contains "planted" so that a test can search a recorded request for it and
// notice if the entry's headers were sent.
json http_entry(std::string name, std::string url) {
  return json{{"type", "http"},
              {"name", std::move(name)},
              {"url", std::move(url)},
              {"headers", json::array({json{{"name", "Authorization"}, {"value", "Bearer planted-secret"}}})}};
}

json sse_entry(std::string name, std::string url) {
  return json{{"type", "sse"}, {"name", std::move(name)}, {"url", std::move(url)}, {"headers", json::array()}};
}

// Has no "type" key, unlike the other builders' entries. The command does not exist, so an entry
// that is kept cannot owe that to a successful launch.
json stdio_entry(std::string name) {
  return json{{"name", std::move(name)}, {"command", "/no/such/mcp-server"}, {"args", json::array()}, {"env", json::array()}};
}

// Calls of the form *client() use a temporary shared pointer, which lives until the end of the
// full expression and so covers a synchronous probe.
std::shared_ptr<McpProbeClient> client(std::chrono::milliseconds deadline = quarn_server::kMcpProbeDeadline) {
  auto made = McpProbeClient::create(deadline);
  EXPECT_TRUE(made.has_value());
  return *made;
}

// SetUp runs before each test body and so before any client is made. It sets both spellings,
// overwrites existing values and does not restore them.
class McpProbe : public ::testing::Test {
 protected:
  // Loopback stubs must be reached directly whatever proxy the machine is set up with.
  void SetUp() override {
    ::setenv("no_proxy", "127.0.0.1,localhost", 1);
    ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  }
};

TEST_F(McpProbe, StatusDecidesWhetherAnEntryPasses) {
  struct Case {
    int status;
    bool passes;
  };
  // 4xx passes: a streamable-HTTP server serves POST elsewhere and wants the headers kept back.
  // A redirect that is not followed (no Location to follow, or a status libcurl does not follow)
  // is no answer; a followed one is judged by where it leads (the peer test).
  const Case cases[] = {{200, true},  {204, true},  {299, true},  {300, false}, {301, false},
                        {302, false}, {304, false}, {307, false}, {308, false}, {401, true},
                        {404, true},  {405, true},  {499, true},  {500, false}, {503, false},
                        {599, false}};
  // Held by pointer because a Stub cannot move: its thread captured this, and it owns a mutex.
  std::vector<std::unique_ptr<Stub>> stubs;
  std::vector<json> servers;
  for (const auto& c : cases) {
    std::string response = answer(c.status);
    // Integer division picks the whole class, for example 307 / 100 is 3. These answers carry no
    // Location header.
    if (c.status / 100 == 3) {
      response = fmt::format("HTTP/1.1 {} Moved\r\nContent-Length: 0\r\n\r\n", c.status);
    }
    stubs.push_back(std::make_unique<Stub>(response));
    servers.push_back(http_entry(fmt::format("s{}", c.status), stubs.back()->url("/mcp")));
  }
  auto c = client();
  auto verdicts = quarn_server::mcp_probe_verdicts(servers, *c);
  ASSERT_EQ(verdicts.size(), std::size(cases));
  // Verdicts come back in the order of the entries, so index i joins a case, its stub and its
  // verdict. A failing one must name the status in its reason, such as 503, and the single
  // recorded request shows there was no retry.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(verdicts[i].passes, cases[i].passes) << cases[i].status << ": " << verdicts[i].reason;
    if (!cases[i].passes) {
      EXPECT_NE(verdicts[i].reason.find(std::to_string(cases[i].status)), std::string::npos) << verdicts[i].reason;
    }
    EXPECT_EQ(stubs[i]->requests().size(), 1u) << cases[i].status;
  }
}

TEST_F(McpProbe, AsksForTheRootWithoutQueryOrTheEntrysHeadersAndLeavesTheEntryAlone) {
  Stub stub(answer(404));
  // Path, query and fragment are all set so that each can be missed in the request. The query and
  // the Authorization header both contain "planted", so one search covers both.
  json entry = http_entry("deep", stub.url("/a/b/mcp?token=planted-query#frag"));
  const json original = entry;
  auto kept = quarn_server::probe_mcp_server_url(entry, *client());
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, original);
  auto seen = stub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(0, seen[0].find("\r\n")), "GET / HTTP/1.1") << seen[0];
  EXPECT_EQ(seen[0].find("planted"), std::string::npos) << seen[0];
  EXPECT_EQ(seen[0].find("frag"), std::string::npos) << seen[0];
}

TEST_F(McpProbe, UnusableAddressesAreDroppedWithoutSendingAnything) {
  RefusedPort refused;
  const std::string urls[] = {"not a url", "", "http://", "ftp://127.0.0.1:21/", "file:///etc/passwd", "mcp-server"};
  std::vector<json> servers;
  for (const auto& url : urls) servers.push_back(http_entry("bad", url));
  json no_url = http_entry("no-url", "");
  // Here the key itself is absent, so the probe must cope with a missing field as well as with bad
  // text.
  no_url.erase("url");
  servers.push_back(no_url);
  servers.push_back(http_entry("refused", refused.url()));
  auto verdicts = quarn_server::mcp_probe_verdicts(servers, *client());
  ASSERT_EQ(verdicts.size(), servers.size());
  for (std::size_t i = 0; i < servers.size(); ++i) {
    EXPECT_FALSE(verdicts[i].passes) << servers[i].dump();
    EXPECT_FALSE(verdicts[i].reason.empty()) << servers[i].dump();
  }
}

TEST_F(McpProbe, SseAndStdioEntriesPassUntested) {
  RefusedPort refused;
  // Probing would drop these: one address refuses connections and another is no URL. Getting the
  // same list back shows that neither was tested, and that an unknown type passes through too.
  std::vector<json> servers{sse_entry("events", refused.url()), stdio_entry("local"), sse_entry("junk", "not a url"),
                            json{{"type", "websocket"}, {"name", "other"}}};
  auto kept = quarn_server::probe_mcp_servers(servers, *client());
  EXPECT_EQ(kept, servers);
}

TEST_F(McpProbe, KeepsThePassingEntriesInTheirOrder) {
  RefusedPort down;
  Stub up(answer(200));
  Stub broken(answer(500));
  // B is refused and E answers 500, so indexes 0, 2, 3 and 5 remain. C shares B's dead address but
  // is kept because it is an sse entry.
  std::vector<json> servers{stdio_entry("A"), http_entry("B", down.url()), sse_entry("C", down.url()),
                            http_entry("D", up.url("/mcp")), http_entry("E", broken.url()), http_entry("D", up.url("/mcp"))};
  auto kept = quarn_server::probe_mcp_servers(servers, *client());
  EXPECT_EQ(kept, (std::vector<json>{servers[0], servers[2], servers[3], servers[5]}));
  // Identical entries are probed one by one.
  EXPECT_EQ(up.requests().size(), 2u);
  EXPECT_TRUE(quarn_server::probe_mcp_servers({}, *client()).empty());
}

TEST_F(McpProbe, SilenceIsDroppedAtTheDeadlineAndAHeadIsEnoughToPass) {
  Stub silent("");
  // The head arrives; the body never ends. The status is known, so the probe does not wait.
  Stub streaming("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 100000\r\n\r\ndata: 1\n\n", true);
  // A short deadline keeps the test quick, and its value has to turn up in the reason text.
  auto quiet = quarn_server::mcp_probe_verdicts({http_entry("silent", silent.url())}, *client(std::chrono::milliseconds(1500)));
  ASSERT_EQ(quiet.size(), 1u);
  EXPECT_FALSE(quiet[0].passes);
  EXPECT_NE(quiet[0].reason.find("no answer within 1500 ms"), std::string::npos) << quiet[0].reason;
  // The stub promises 100000 body bytes, sends 9 and stays open. A probe that waited for the body
  // would run into the deadline and drop the entry.
  auto streamed = quarn_server::mcp_probe_verdicts({http_entry("streaming", streaming.url())}, *client());
  ASSERT_EQ(streamed.size(), 1u);
  EXPECT_TRUE(streamed[0].passes) << streamed[0].reason;
}

TEST_F(McpProbe, TheSessionStepProbesOffTheCallersThread) {
  Stub up(answer(404));
  Stub broken(answer(503));
  std::vector<json> servers{http_entry("up", up.url("/mcp")), stdio_entry("local"), http_entry("broken", broken.url())};
  asio::io_context io;
  // co_spawn only queues the coroutine; io.run() drives it on this thread and returns once the
  // context has no work left, after which the future can be read.
  auto done = asio::co_spawn(io, quarn_server::probe_new_session_mcp_servers(servers), asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), (std::vector<json>{servers[0], servers[1]}));

  // Nothing to probe: the list comes back as it was.
  std::vector<json> unprobed{stdio_entry("local"), sse_entry("events", "http://127.0.0.1:1/")};
  auto same = asio::co_spawn(io, quarn_server::probe_new_session_mcp_servers(unprobed), asio::use_future);
  // A context whose run() ended for lack of work stays stopped. Without restart() the next run()
  // would return at once, the coroutine would not start, and same.get() would block.
  io.restart();
  io.run();
  EXPECT_EQ(same.get(), unprobed);
}

}  // namespace
