// The connection core against a scripted peer: the test writes and reads the peer's side of two
// real pipes, line by line, through a second LineTransport.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <vector>

#include "acp/agent_side.h"
#include "acp/client_side.h"
#include "acp/rpc_error.h"
#include "base/channel.h"
#include "base/oneshot.h"
#include "base/race.h"

namespace acp {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using nlohmann::json;

// The peer end of the pipes: lines written go to our connection, lines our connection writes
// arrive in next(). Its reading task owns what it uses, so the Peer may go before the task ends.
class Peer {
  // Bridges the transport's callback to a coroutine: on_line is called by read_lines and queues
  // the line, and next() takes it out when the test asks.
  struct Sink : LineSink {
    base::Channel<std::string>::Sender tx;
    // try_send does not wait for room, so a test that leaves more than the channel's 1024 lines
    // unread fails here. The view is copied into a string because the queued line is read later.
    void on_line(std::string_view line) override { EXPECT_TRUE(tx.try_send(std::string(line))); }
  };

 public:
  Peer(asio::io_context& io, int in_fd, int out_fd) {
    auto t = LineTransport::open(io.get_executor(), in_fd, out_fd);
    EXPECT_TRUE(t.has_value());
    // Shared between the Peer and the reading task below, which is what lets either of them go
    // first.
    transport_ = std::shared_ptr<LineTransport>(std::move(*t));
    auto [tx, rx] = base::Channel<std::string>::create(io.get_executor(), 1024);
    auto sink = std::make_shared<Sink>();
    sink->tx = std::move(tx);
    rx_ = std::move(rx);
    // The captures keep transport and sink alive for the whole read: co_spawn stores the function
    // object it is given along with the coroutine, so a capturing lambda is fine when it is handed
    // over uncalled, as here.
    asio::co_spawn(io, [t = transport_, sink]() -> awaitable<void> {
      (void)co_await t->read_lines(*sink);
      // Reading is over, so the sender is given up. That closes the channel, and next() then
      // returns "<closed>" where it would otherwise wait for a line that cannot come.
      sink->tx = {};
    }, asio::detached);
  }

  // The text goes out as given, with no check that it is JSON, so tests can send broken lines. The
  // caller leaves out the line end; begin_line and end_line do the framing.
  void send(std::string_view line) {
    auto slot = transport_->begin_line();
    slot.buffer.append(line);
    transport_->end_line(slot);
  }
  // A closed stream comes back as the JSON string "<closed>", so a comparison fails visibly
  // instead of hanging. Subscripting that string with a key throws, as does a line that does not
  // parse, and run() passes the exception on to gtest.
  awaitable<json> next() {
    auto line = co_await rx_.receive();
    if (!line) co_return json("<closed>");
    co_return json::parse(*line);
  }
  // Tests that send a burst and then end the stream await this before close(), so that the lines
  // are out before the end.
  awaitable<void> drain() { (void)co_await transport_->drain(); }
  void close() { transport_->close(); }

 private:
  std::shared_ptr<LineTransport> transport_;
  base::Channel<std::string>::Receiver rx_;
};

struct Pipes {
  // The ends are crossed: what is written to peer_out is read from ours_in, and what is written to
  // ours_out is read from peer_in. Swapping two of them would have a side read its own output.
  int ours_in, ours_out, peer_in, peer_out;
};
Pipes make_pipes() {
  int to_us[2];
  int to_peer[2];
  EXPECT_EQ(pipe2(to_us, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(to_peer, O_CLOEXEC), 0);
  // pipe2 puts the read end at index 0 and the write end at index 1, so each side gets the 0 of
  // one pipe and the 1 of the other.
  return Pipes{to_us[0], to_peer[1], to_peer[0], to_us[1]};
}

// Runs `body` on a fresh io_context until everything has finished; a failed assertion inside the
// coroutine is reported by gtest as usual, an escaped exception fails the test.
template <class Body>
void run(Body body) {
  // Writing to a pipe whose reader has gone raises SIGPIPE, which by default kills the whole test
  // program. Ignored, it leaves the write to fail with EPIPE, an ordinary error. Tests close the
  // peer while our side may still have something to write.
  signal(SIGPIPE, SIG_IGN);
  asio::io_context io;
  std::exception_ptr failure;
  // `body` is called here, so its closure is not stored with the coroutine; it stays valid because
  // it is a parameter of run(), which does not return before io.run() does. `failure` is captured
  // by reference on the same grounds. The handler gets a null pointer when the body ends normally.
  asio::co_spawn(io, body(io), [&](std::exception_ptr e) { failure = e; });
  // Returns once no work is left, not when the body ends. A reading task that still waits on an
  // open pipe would keep it here for good, which is why the test bodies finish by closing the
  // peer.
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Runs `work` as a task of its own; the receiver yields its result.
template <class T>
typename base::OneShot<T>::Receiver spawn_result(asio::io_context& io, awaitable<T> work) {
  auto [tx, rx] = base::OneShot<T>::create(io.get_executor());
  // The lambda is mutable because both captures are moved from: an awaitable can be awaited once
  // and cannot be copied. Running the work apart lets a test start a request and then play the
  // peer that answers it; awaiting it directly would wait for an answer nobody sends.
  asio::co_spawn(io, [tx = std::move(tx), work = std::move(work)]() mutable -> awaitable<void> {
    tx.send(co_await std::move(work));
  }, asio::detached);
  // rx is a structured binding, and a return statement does not move from those by itself, so the
  // move has to be spelled out.
  return std::move(rx);
}

AuthenticateRequest authenticate_request(std::string method_id) {
  AuthenticateRequest r;
  r.method_id = std::move(method_id);
  return r;
}
PromptRequest prompt_request(std::string session_id) {
  PromptRequest r;
  r.session_id = std::move(session_id);
  return r;
}
SetSessionModeRequest set_mode_request(std::string session_id, std::string mode_id) {
  SetSessionModeRequest r;
  r.session_id = std::move(session_id);
  r.mode_id = std::move(mode_id);
  return r;
}

// A client that serves nothing; for tests that only make requests.
class QuietClient : public ClientHandler {
 public:
  awaitable<base::Status> session_update(SessionNotification) override { co_return base::Status{}; }
  awaitable<base::Result<RequestPermissionResponse>> request_permission(RequestPermissionRequest) override {
    co_return base::fail("not served");
  }
};

// An agent whose behaviour each test sets.
class ScriptedAgent : public AgentHandler {
 public:
  std::vector<std::string> seen;  // "kind:name" of every call, in call order
  std::optional<base::OneShot<int>::Receiver> hold_prompt;  // when set, prompt waits for it
  // new_session returns this whatever the request says, so a session/new that reaches the agent
  // ends in an error.
  base::Error error_for_new_session;

  awaitable<base::Result<InitializeResponse>> initialize(InitializeRequest) override {
    seen.push_back("initialize");
    co_return InitializeResponse{};
  }
  awaitable<base::Result<AuthenticateResponse>> authenticate(AuthenticateRequest) override {
    co_return AuthenticateResponse{};
  }
  awaitable<base::Result<NewSessionResponse>> new_session(NewSessionRequest) override {
    co_return base::fail(error_for_new_session);
  }
  awaitable<base::Result<PromptResponse>> prompt(PromptRequest request) override {
    // Recorded before any waiting, so `seen` shows when a prompt was started even while its answer
    // is held back.
    seen.push_back("prompt:" + request.session_id);
    if (hold_prompt) {
      // The receiver moves into this coroutine and the member is cleared before the wait, so just
      // one prompt is held: a second one that arrives meanwhile finds hold_prompt empty and is
      // answered directly.
      auto receiver = std::move(*hold_prompt);
      hold_prompt.reset();
      (void)co_await receiver.receive();
    }
    PromptResponse r;
    r.stop_reason = "end_turn";
    co_return r;
  }
  awaitable<base::Status> cancel(CancelNotification n) override {
    // Nothing but a record: a prompt on hold stays on hold until the test releases it.
    seen.push_back("cancel:" + n.session_id);
    co_return base::Status{};
  }
  awaitable<base::Result<RawJson>> ext_method(std::string name, RawJson params) override {
    seen.push_back("ext:" + name);
    // Echoes the text of the params untouched, white space included, which
    // ObserversSeeEveryLineInBothDirections counts on when it compares whole lines.
    co_return RawJson{params.text};
  }
  awaitable<base::Status> ext_notification(std::string name, RawJson params) override {
    seen.push_back("extn:" + name + "=" + params.text);
    co_return base::Status{};
  }
};

TEST(RpcConnection, WaitingRequestsFailWhenThePeerStreamEnds) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto conn = ClientSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, std::make_shared<QuietClient>());
    EXPECT_TRUE(conn.has_value());
    Peer peer(io, p.peer_in, p.peer_out);
    auto c = *conn;
    // Requests are answered only while run() is reading, so it gets a task of its own beside the
    // test body. The copy `c` is a handle on the same connection, not a second one.
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
    // Both are started before either is awaited, so two requests are open at once when the stream
    // ends and each must get its own failure.
    auto first = spawn_result(io, c.initialize(InitializeRequest{}));
    auto second = spawn_result(io, c.initialize(InitializeRequest{}));
    // Both requests reach the peer, which then goes away without answering.
    EXPECT_EQ((co_await peer.next())["method"], "initialize");
    EXPECT_EQ((co_await peer.next())["method"], "initialize");
    peer.close();
    std::vector<base::Error> errors;
    for (auto* rx : {&first, &second}) {
      auto r = co_await rx->receive();
      // Two layers: the outer optional says that the task delivered a result at all, the inner one
      // is the request's own outcome, which has to be an error.
      EXPECT_TRUE(r.has_value() && !r->has_value());
      if (r && !*r) errors.push_back(r->error());
    }
    EXPECT_EQ(errors.size(), 2u);
    // ASSERT macros contain a plain return, which a coroutine may not have. The bodies therefore
    // use EXPECT and leave with co_return where going on would read something that is not there,
    // here errors[1].
    if (errors.size() != 2) co_return;
    // An error's data is JSON text, so a string carries its own quotes inside the C++ literal.
    const base::Error expected(kInternalError, "Internal error", "\"server shut down unexpectedly\"");
    EXPECT_EQ(errors[0], expected);
    EXPECT_EQ(errors[1], expected);
    // A request made after the end fails the same way, at once.
    auto late = co_await c.prompt(PromptRequest{});
    EXPECT_FALSE(late.has_value());
    if (!late) {
      EXPECT_EQ(late.error(), expected);
    }
    c.rpc().close();
  });
}

TEST(RpcConnection, RequestsAreServedConcurrentlyAndAnsweredUnderTheirOwnIds) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto agent = std::make_shared<ScriptedAgent>();
    auto [release, held] = base::OneShot<int>::create(io.get_executor());
    // Set before the connection runs, so the first prompt to arrive is the one that waits.
    agent->hold_prompt.emplace(std::move(held));
    auto conn = AgentSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, agent);
    EXPECT_TRUE(conn.has_value());
    auto c = *conn;
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
    Peer peer(io, p.peer_in, p.peer_out);

    // A prompt that waits, then requests with ids of every kind and a cancel for the prompt.
    peer.send(R"({"jsonrpc":"2.0","id":"p-1","method":"session/prompt","params":{"sessionId":"s1","prompt":[]}})");
    peer.send(R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":1}})");
    // An "id" that is present but null still makes this a request, and it is answered under null.
    // Only the cancel below, which has no "id" member, gets no answer.
    peer.send(R"({"jsonrpc":"2.0","id":null,"method":"_x/echo","params":{"b":2, "a":1}})");
    peer.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})");
    // The prompt came first but is on hold, so the answers to 7 and null must overtake it. If
    // requests were served one after another, this would wait for good, since the release comes
    // further down.
    const json first = co_await peer.next();
    const json second = co_await peer.next();
    EXPECT_EQ(first["id"], 7);
    // The agent returns a default InitializeResponse and does not look at the request, so this 1
    // is not an echo of the version sent.
    EXPECT_EQ(first["result"]["protocolVersion"], 1);
    EXPECT_TRUE(second["id"].is_null());
    EXPECT_EQ(second["result"], json::parse(R"({"b":2,"a":1})"));
    release.send(1);
    const json third = co_await peer.next();
    EXPECT_EQ(third["id"], "p-1");
    EXPECT_EQ(third["result"]["stopReason"], "end_turn");
    // Calls start in the order the lines arrived, although the prompt was the last to finish. The
    // extension name has lost its underscore, and the cancel is delivered while the prompt is
    // still held.
    EXPECT_EQ(agent->seen, (std::vector<std::string>{"prompt:s1", "initialize", "ext:x/echo", "cancel:s1"}));
    peer.close();
  });
}

TEST(RpcConnection, ExtensionNamesGainAndLoseExactlyOneUnderscore) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto agent = std::make_shared<ScriptedAgent>();
    auto conn = AgentSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, agent);
    EXPECT_TRUE(conn.has_value());
    auto c = *conn;
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
    Peer peer(io, p.peer_in, p.peer_out);

    struct Incoming {
      const char* wire;
      const char* delivered;  // nullptr: answered "Method not found"
    };
    // One leading underscore marks an extension and is taken off, so "__quarn/model_proxy_event"
    // still has one when it is delivered. A name without an underscore that the agent side does
    // not serve is refused before the handler hears of it, even if it equals an extension's name
    // otherwise.
    const Incoming incoming[] = {
        {"_quarn/initialize", "ext:quarn/initialize"},
        {"__quarn/model_proxy_event", "ext:_quarn/model_proxy_event"},
        {"quarn/initialize", nullptr},
        {"session/list", nullptr},
        {"fs/read_text_file", nullptr},
    };
    int id = 0;
    for (const auto& in : incoming) {
      // Emptied for each row, so the check below sees that row's call and no earlier one.
      agent->seen.clear();
      peer.send(json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", in.wire}, {"params", json::object()}}.dump());
      const json reply = co_await peer.next();
      EXPECT_EQ(reply["id"], id) << in.wire;
      if (in.delivered) {
        EXPECT_EQ(agent->seen, std::vector<std::string>{in.delivered}) << in.wire;
        EXPECT_TRUE(reply.contains("result")) << in.wire;
      } else {
        EXPECT_TRUE(agent->seen.empty()) << in.wire;
        // The data quotes the name as it stood on the wire. The parentheses around the json value
        // keep the preprocessor from splitting the macro's arguments at the commas inside the
        // braces.
        EXPECT_EQ(reply["error"], (json{{"code", -32601}, {"message", "Method not found"}, {"data", std::string("method '") + in.wire + "' not supported"}}))
            << in.wire;
      }
    }

    // Outgoing: the name given gets one more underscore, whatever it starts with.
    struct Outgoing {
      const char* name;
      const char* wire;
    };
    for (const Outgoing out : {Outgoing{"quarn/agent_instance_update", "_quarn/agent_instance_update"},
                               Outgoing{"_quarn/model_proxy_event", "__quarn/model_proxy_event"}}) {
      // Returns a status directly and is not awaited; the line itself arrives at the peer while
      // the test waits in next().
      EXPECT_TRUE(c.ext_notification(out.name, RawJson{R"({"k":1})"}).has_value());
      const json sent = co_await peer.next();
      EXPECT_EQ(sent["method"], out.wire);
      EXPECT_FALSE(sent.contains("id"));
    }
    // Nobody answers this request, so awaiting it here would hang the test. On a task of its own
    // it ends when the peer closes.
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.ext_method("quarn/x", RawJson{"[1]"}); },
                   asio::detached);
    const json request = co_await peer.next();
    EXPECT_EQ(request["method"], "_quarn/x");
    EXPECT_EQ(request["params"], json::parse("[1]"));
    peer.close();
  });
}

TEST(RpcConnection, HandlerErrorsBecomeJsonRpcErrorObjects) {
  struct Case {
    const char* name;
    base::Error returned;
    const char* params;  // of the session/new request
    json expected;
  };
  // Data that reads as JSON is embedded as that value, other text becomes a JSON string, and an
  // error without data yields no "data" member. An error without a code turns into -32603 with its
  // message moved to "data". In the last row the params are 17 characters long, and the error
  // points at the closing brace, column 17, where the missing field is noticed; the agent is not
  // asked.
  const Case cases[] = {
      {"code with JSON data", base::Error(-32000, "Authentication required", R"({"url":"https://x"})"),
       R"({"cwd":"/","mcpServers":[]})",
       json{{"code", -32000}, {"message", "Authentication required"}, {"data", {{"url", "https://x"}}}}},
      {"code with plain-text data", base::Error(-32002, "Resource not found", "no such file"),
       R"({"cwd":"/","mcpServers":[]})",
       json{{"code", -32002}, {"message", "Resource not found"}, {"data", "no such file"}}},
      {"code without data", base::Error(-32603, "Internal error"), R"({"cwd":"/","mcpServers":[]})",
       json{{"code", -32603}, {"message", "Internal error"}}},
      {"no code", base::Error("disk full"), R"({"cwd":"/","mcpServers":[]})",
       json{{"code", -32603}, {"message", "Internal error"}, {"data", "disk full"}}},
      {"params that do not read", base::Error("unused"), R"({"mcpServers":[]})",
       json{{"code", -32602}, {"message", "Invalid params"}, {"data", "missing field `cwd` at line 1 column 17"}}},
  };
  for (const auto& tc : cases) {
    // Each row gets a fresh loop, pipes and connection, so no id or state carries over. Capturing
    // tc by reference is sound because run() returns only when all tasks have finished.
    run([&tc](asio::io_context& io) -> awaitable<void> {
      auto p = make_pipes();
      auto agent = std::make_shared<ScriptedAgent>();
      agent->error_for_new_session = tc.returned;
      auto conn = AgentSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, agent);
      EXPECT_TRUE(conn.has_value());
      auto c = *conn;
      asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
      Peer peer(io, p.peer_in, p.peer_out);
      peer.send(std::string(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":)") + tc.params + "}");
      const json reply = co_await peer.next();
      EXPECT_EQ(reply["error"], tc.expected) << tc.name;
      EXPECT_FALSE(reply.contains("result")) << tc.name;
      peer.close();
    });
  }
}

TEST(RpcConnection, PeerErrorsReachTheRequesterWithTheirData) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto conn = ClientSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, std::make_shared<QuietClient>());
    EXPECT_TRUE(conn.has_value());
    auto c = *conn;
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
    Peer peer(io, p.peer_in, p.peer_out);
    auto got_rx = spawn_result(io, c.authenticate(authenticate_request("m")));
    // The request has to be read first: the peer must answer under the id the connection chose.
    const json request = co_await peer.next();
    // Noise first: a line that is not JSON, an answer to an id never sent; then the real answer.
    peer.send("not json at all");
    // Neither this line nor the one before may end the connection or settle the waiting request;
    // if one did, the result below would not be the peer's error.
    peer.send(R"({"jsonrpc":"2.0","id":999,"result":{}})");
    peer.send(json{{"jsonrpc", "2.0"}, {"id", request["id"]},
                   {"error", {{"code", -32000}, {"message", "Authentication required"}, {"data", {1, 2}}}}}
                  .dump());
    auto got = co_await got_rx.receive();
    EXPECT_TRUE(got.has_value());
    if (!got) co_return;
    EXPECT_FALSE(got->has_value());
    if (!*got) {
      // The peer's array comes back as compact JSON text. The braces {1, 2} above make an array
      // because their elements are not key and value pairs.
      EXPECT_EQ(got->error(), base::Error(-32000, "Authentication required", "[1,2]"));
    }
    peer.close();
  });
}

TEST(RpcConnection, NotificationsAreDeliveredInArrivalOrder) {
  struct Recorder : ClientHandler {
    std::vector<std::string> texts;
    awaitable<base::Status> session_update(SessionNotification n) override {
      // Reads the text through the tree, and records it before the coroutine could suspend, so
      // `texts` has the order in which the tasks were started.
      texts.push_back(n.update.tree()["content"]["text"].get<std::string>());
      co_return base::Status{};
    }
    awaitable<base::Result<RequestPermissionResponse>> request_permission(RequestPermissionRequest) override {
      co_return base::fail("unused");
    }
  };
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto client = std::make_shared<Recorder>();
    auto conn = ClientSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, client);
    EXPECT_TRUE(conn.has_value());
    auto c = *conn;
    Peer peer(io, p.peer_in, p.peer_out);
    std::vector<std::string> expected;
    // At about 160 bytes a line this makes some 32 KB. It has to fit into the pipe, 64 KB by
    // default on Linux, because drain() is awaited before run() has begun to read; a much larger
    // count would leave the two waiting for each other.
    for (int i = 0; i < 200; ++i) {
      expected.push_back(std::to_string(i));
      peer.send(json{{"jsonrpc", "2.0"},
                     {"method", "session/update"},
                     {"params",
                      {{"sessionId", "s"},
                       {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", expected.back()}}}}}}}}
                    .dump());
    }
    co_await peer.drain();
    peer.close();
    (void)co_await c.run();  // ends with the peer's stream; every notification task has started
    // The notification tasks were posted before run() returned; this runs after them.
    co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(client->texts, expected);
  });
}

// Incoming lines reach the handler as the record reader reads their envelope: the common form of a
// notification (read without the record reader) and every other form alike, the params as their
// exact text; a line that does not read is skipped.
TEST(RpcConnection, EnvelopesOfEveryFormReadAlike) {
  struct Row {
    std::string line;
    std::string delivered;  // "notification <method> <params text>", "request <method> <params text>" or "" (skipped)
  };
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The delivered text starts and ends with the params value, so the blanks around {"a":1} are
  // gone. An empty method leaves two spaces in a row, and missing params leave a space at the end.
  // An "id" makes a request even when it comes last, and a repeated "params" makes the line
  // unreadable although a tree would take it.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","method":"session/update","params":{"a":[1,"x\u00e9",{"b":null}]}})",
       R"(notification session/update {"a":[1,"x\u00e9",{"b":null}]})"},
      {R"({"jsonrpc":"2.0","method":"m","params":[1,2]})", "notification m [1,2]"},
      {R"({"jsonrpc":"2.0","method":"m","params":)" + deep + "}", "notification m " + deep},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"m\xC3\xA9\",\"params\":{}}", "notification m\xC3\xA9 {}"},
      {R"({"jsonrpc":"2.0","method":"","params":"p"})", R"(notification  "p")"},
      {R"({"jsonrpc":"2.0","method":"session\/update","params":{}})", "notification session/update {}"},
      {R"({"jsonrpc":"2.0","method":"m","params": {"a":1} })", R"(notification m {"a":1})"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1}} )", R"(notification m {"a":1})"},
      {R"({"jsonrpc":"2.0","method":"m","params":{},"x":[1]})", "notification m {}"},
      {R"({"method":"m","jsonrpc":"2.0","params":{}})", "notification m {}"},
      {R"({"jsonrpc":"2.0","method":"m"})", "notification m "},
      {R"({"jsonrpc":"2.0","method":"m","params":{},"id":3})", "request m {}"},
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":}})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{}}x)", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":{},"params":[]})", ""},
      {R"({"jsonrpc":"2.0","method":"m","params":"\x"})", ""},
      {R"({"jsonrpc":"2.0","method":"\ud800","params":{}})", ""},
      {R"({"jsonrpc":"2.0","method":5,"params":{}})", ""},
  };
  struct Recorder : RpcHandler {
    std::vector<std::string> seen;
    awaitable<base::Result<RawJson>> handle_request(std::string method, RawJson params) override {
      seen.push_back("request " + method + " " + params.text);
      // The answer to the one row with an id; it goes to the peer, and the test does not read it.
      co_return RawJson("null");
    }
    awaitable<base::Status> handle_notification(std::string method, RawJson params) override {
      seen.push_back("notification " + method + " " + params.text);
      co_return base::Status{};
    }
  };
  run([&rows](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto handler = std::make_shared<Recorder>();
    auto conn = RpcConnection::open(io.get_executor(), p.ours_in, p.ours_out, handler);
    EXPECT_TRUE(conn.has_value());
    Peer peer(io, p.peer_in, p.peer_out);
    std::vector<std::string> expected;
    for (const Row& row : rows) {
      peer.send(row.line);
      // Skipped rows add nothing, so the final comparison also shows that the line after a broken
      // one is still read.
      if (!row.delivered.empty()) expected.push_back(row.delivered);
    }
    co_await peer.drain();
    peer.close();
    (void)co_await (*conn)->run();
    co_await asio::post(io, asio::use_awaitable);
    EXPECT_EQ(handler->seen, expected);
  });
  // The params as delivered are the tree's params.
  for (const Row& row : rows) {
    // Leaves out the skipped rows and the row with a blank after its last brace.
    if (row.delivered.empty() || !row.line.ends_with("}")) continue;
    // The false turns exceptions off, so a line that does not parse yields a discarded value,
    // which the next line tests for. That line also drops the row without params, whose empty text
    // could not be parsed below.
    const auto tree = json::parse(row.line, nullptr, false);
    if (tree.is_discarded() || !tree.contains("params")) continue;
    // Cuts after the second space. In "notification m [1,2]" the spaces are at 12 and 14, so the
    // text starts at 15. With an empty method they are at 12 and 13 and it starts at 14. This
    // works as long as no method in the table contains a space.
    const std::string text = row.delivered.substr(row.delivered.find(' ', row.delivered.find(' ') + 1) + 1);
    EXPECT_EQ(json::parse(text), tree["params"]) << row.line;
  }
}

TEST(RpcConnection, ObserversSeeEveryLineInBothDirections) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto agent = std::make_shared<ScriptedAgent>();
    auto conn = AgentSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, agent);
    EXPECT_TRUE(conn.has_value());
    auto c = *conn;
    std::vector<std::pair<Direction, std::string>> seen;
    // Subscribed before run() starts, so the first incoming line is not missed. The view is copied
    // because the lines are compared at the end.
    c.rpc().subscribe([&seen](Direction d, std::string_view line) { seen.emplace_back(d, std::string(line)); });
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
    Peer peer(io, p.peer_in, p.peer_out);
    // The uneven blank in [1, 2] is deliberate input: it must show up in the observed answer too,
    // which a parse and rewrite of the params would lose.
    const std::string in = R"({"jsonrpc":"2.0","id":3,"method":"_t/echo","params":{"z":[1, 2]}})";
    peer.send(in);
    (void)co_await peer.next();
    EXPECT_TRUE(c.ext_notification("t/note", RawJson{"{}"}).has_value());
    (void)co_await peer.next();
    EXPECT_EQ(seen.size(), 3u);
    if (seen.size() != 3) co_return;
    EXPECT_EQ(seen[0], std::make_pair(Direction::incoming, in));
    // Outgoing lines are compared as exact text, so this fixes the order of members and the lack
    // of blanks in an envelope as well.
    EXPECT_EQ(seen[1], std::make_pair(Direction::outgoing, std::string(R"({"jsonrpc":"2.0","id":3,"result":{"z":[1, 2]}})")));
    EXPECT_EQ(seen[2], std::make_pair(Direction::outgoing, std::string(R"({"jsonrpc":"2.0","method":"_t/note","params":{}})")));
    peer.close();
  });
}

TEST(RpcConnection, CancelledRequestDropsItsLateReply) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto conn = ClientSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, std::make_shared<QuietClient>());
    EXPECT_TRUE(conn.has_value());
    auto c = *conn;
    asio::co_spawn(io, [c]() -> awaitable<void> { (void)co_await c.run(); }, asio::detached);
    Peer peer(io, p.peer_in, p.peer_out);
    auto [cancel_tx, cancel_rx] = base::OneShot<int>::create(io.get_executor());
    // The lambda captures nothing and takes what it needs as parameters, because those are copied
    // into the coroutine's frame while captures would stay behind in the closure object.
    auto raced = [](ClientSideConnection client, base::OneShot<int>::Receiver rx) -> awaitable<std::size_t> {
      auto r = co_await base::race(client.prompt(prompt_request("s")), rx.receive());
      co_return r.index();
    };
    auto winner = spawn_result(io, raced(c, std::move(cancel_rx)));
    // Waits until the prompt is on the wire, so the cancel hits a request the peer has already
    // seen, and its id is known for the late answer.
    const json prompt = co_await peer.next();
    cancel_tx.send(1);
    // The index tells which side of the race finished: 0 would be the prompt, 1 is the cancel
    // signal.
    EXPECT_EQ(*co_await winner.receive(), 1u);
    // The late answer is dropped; the connection goes on serving the next request normally.
    peer.send(json{{"jsonrpc", "2.0"}, {"id", prompt["id"]}, {"result", {{"stopReason", "end_turn"}}}}.dump());
    auto next = spawn_result(io, c.set_session_mode(set_mode_request("s", "m")));
    const json mode = co_await peer.next();
    EXPECT_EQ(mode["method"], "session/set_mode");
    // The cancelled id must not be used again, or the late answer could be taken for the answer to
    // this request.
    EXPECT_NE(mode["id"], prompt["id"]);
    peer.send(json{{"jsonrpc", "2.0"}, {"id", mode["id"]}, {"result", nullptr}}.dump());
    auto mode_reply = co_await next.receive();
    EXPECT_TRUE(mode_reply.has_value());
    EXPECT_TRUE(mode_reply && mode_reply->has_value()) << "a null result reads as an empty record";
    peer.close();
  });
}

// Tasks are reused from message to message; once reading has ended and the last slow request has
// been answered, none of them may keep the handler or the connection alive.
TEST(RpcConnection, ServingTasksLetGoOfHandlerAndConnectionWhenReadingEnds) {
  run([](asio::io_context& io) -> awaitable<void> {
    auto p = make_pipes();
    auto agent = std::make_shared<ScriptedAgent>();
    auto [release, held] = base::OneShot<int>::create(io.get_executor());
    agent->hold_prompt = std::move(held);
    auto opened = AgentSideConnection::open(io.get_executor(), p.ours_in, p.ours_out, agent);
    EXPECT_TRUE(opened.has_value());
    // Held in an optional so that the test can destroy its handle in the middle of the body. The
    // weak pointers below then tell whether anything else still holds the objects.
    std::optional<AgentSideConnection> conn(std::move(*opened));
    std::weak_ptr<RpcConnection> weak_connection = conn->rpc().weak_from_this();
    std::weak_ptr<ScriptedAgent> weak_agent = agent;
    auto ran = spawn_result(io, conn->run());
    // The test gives up its own references while run() is under way. From here on, the agent and
    // the connection live only as long as the connection's own tasks hold them.
    conn.reset();
    agent.reset();

    Peer peer(io, p.peer_in, p.peer_out);
    peer.send(R"({"jsonrpc":"2.0","id":0,"method":"session/prompt","params":{"sessionId":"held","prompt":[]}})");
    constexpr int kQuick = 50;
    // Fifty pairs of a request and a notification pass while request 0 is held, so tasks that have
    // served one message go on to others with a slow one still open.
    for (int i = 1; i <= kQuick; ++i) {
      peer.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"_echo","params":{"n":)" +
                std::to_string(i) + "}}");
      peer.send(R"({"jsonrpc":"2.0","method":"_note","params":{}})");
    }
    for (int i = 1; i <= kQuick; ++i) {
      const json reply = co_await peer.next();
      // The quick requests are answered in the order they were sent, and none of these replies is
      // for id 0, which still waits for the release.
      EXPECT_EQ(reply["id"], i);
      EXPECT_EQ(reply["result"]["n"], i);
    }
    co_await peer.drain();
    peer.close();
    // run() must end with the peer's stream and not wait for the held request. The check that
    // follows shows that this request still keeps the agent alive.
    EXPECT_TRUE((co_await ran.receive()).has_value());
    EXPECT_FALSE(weak_agent.expired()) << "the held request still runs";

    release.send(1);
    // The released request finishes, and the tasks' frames go, over a few turns of the loop.
    for (int turn = 0; turn < 100 && !(weak_agent.expired() && weak_connection.expired()); ++turn) {
      co_await asio::post(io, asio::use_awaitable);
    }
    EXPECT_TRUE(weak_agent.expired());
    EXPECT_TRUE(weak_connection.expired());
  });
}

}  // namespace
}  // namespace acp
