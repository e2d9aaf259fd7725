// The client and the server helpers against each other, on loopback.
#include "http/client.h"
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace quarn_http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;

TEST(ServerChecks, HostMustBeTheListenersOwnLoopbackAddress) {
  struct Case {
    const char* host;
    bool ok;
  };
  for (const auto& c : {Case{"127.0.0.1:8080", true}, Case{"localhost:8080", true}, Case{"LOCALHOST:8080", true},
                        Case{"127.0.0.1:8081", false}, Case{"127.0.0.1", false}, Case{"evil.example:8080", false},
                        Case{"127.0.0.1:8080.evil", false}, Case{"[::1]:8080", false}, Case{"", false}}) {
    // The host is added to the failure text because the loop reports every row from this same
    // line.
    EXPECT_EQ(host_is_loopback_port(c.host, 8080), c.ok) << c.host;
  }
}

// A different last character and a missing one both count as unequal, so comparing up to the
// shorter length would not do. Two empty strings are expected to be unequal too: an empty secret
// matches nothing.
TEST(ServerChecks, SecretsCompareWhole) {
  EXPECT_TRUE(secret_equals("abcdef", "abcdef"));
  EXPECT_FALSE(secret_equals("abcdeg", "abcdef"));
  EXPECT_FALSE(secret_equals("abcde", "abcdef"));
  EXPECT_FALSE(secret_equals("", ""));
}

// GETs `u` and reads the whole body: the body, or "error: " and the failure's message.
awaitable<std::string> fetch_text(HttpClient& c, std::string u) {
  // An asio awaitable is move-only and does nothing until it is awaited, so the named one has to
  // be moved into co_await.
  auto sending = c.send({"GET", std::move(u), {}, ""});
  auto response = co_await std::move(sending);
  if (!response) co_return "error: " + response.error().message;
  auto reading = response->body.read_all();
  auto body = co_await std::move(reading);
  // Failure and success share one string, so callers tell them apart by the "error: " prefix; a
  // real body that began with it would be taken for a failure.
  co_return body ? std::string(*body) : "error: " + body.error().message;
}

// A server on its own runtime with a handler of the test's, and a client beside it.
class Loopback : public ::testing::Test {
 protected:
  // Has to run before url() is used, since port_ is 0 until the listener is bound. The port comes
  // from the listener, so no test needs a fixed one.
  void start(RequestHandler handler, ServerOptions options = {}) {
    auto listener = bind_loopback_listener(io_.get_executor());
    ASSERT_TRUE(listener.has_value());
    port_ = listener->port;
    // The server is spawned before the threads start, because io_context::run() returns at once
    // when it has no work.
    served_ = asio::co_spawn(io_, serve_http(std::move(*listener), std::move(options), std::move(handler), stop_),
                             asio::use_future);
    // With two threads, a handler can run beside the test thread and beside another handler, so
    // state they share must be atomic or otherwise synchronised.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters: cancelling lets serve_http finish, its result is then collected, and the
  // threads can be joined once io_ has run out of work. Nothing stops io_ by force, so a coroutine
  // still waiting there would block the join.
  void TearDown() override {
    stop_.cancel();
    if (served_.valid()) served_.get();
    for (auto& t : threads_) t.join();
  }
  // The path must bring its own leading slash.
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

  // Runs `body` on the runtime and waits for it.
  template <class T>
  T run(awaitable<T> body) {
    // Blocks the calling thread, so it belongs on the test's thread and not on one of the two that
    // run io_. The blocking also keeps lambda arguments valid: in run([&]() -> ... {}()) the
    // temporary closure lives until the full expression ends, which is after the coroutine has
    // finished with its captures.
    return asio::co_spawn(io_, std::move(body), asio::use_future).get();
  }

  asio::io_context io_;
  base::CancelToken stop_;
  std::uint16_t port_ = 0;
  // get() empties the future. A test that checks the server's result itself therefore leaves
  // valid() false, and TearDown skips its own get().
  std::future<base::Status> served_;
  std::vector<std::thread> threads_;
};

// Reports back what the server saw, as method, target, body and then the headers starting with
// "x-". The prefix test is case-sensitive, so the tests also show that names reach the handler in
// lower case.
awaitable<OutgoingResponse> echo(IncomingRequest in) {
  auto reading = in.read_body();
  auto body = co_await std::move(reading);
  // The blank before the body stays when the body is empty, so a GET of /g gives "GET /g " with a
  // trailing blank. A failed body read goes into the text of a normal 200 reply, which is how a
  // client can observe the server's body cap.
  std::string seen = in.method + " " + in.target + " " + (body ? *body : "error: " + body.error().message);
  for (const auto& [n, v] : in.headers) {
    if (n.starts_with("x-")) seen += " " + n + "=" + v;
  }
  if (in.target == "/redirect") co_return OutgoingResponse{302, {{"location", "/elsewhere"}}, "moved"};
  if (in.target == "/big") co_return OutgoingResponse{200, {}, std::string(100000, 'b')};
  co_return OutgoingResponse{200, {{"content-type", "text/plain"}, {"x-reply", "1"}}, seen};
}

TEST_F(Loopback, RequestsAndRepliesCrossWithTheirHeadersAndBodies) {
  start(echo);
  HttpClient client;
  // Wraps a whole exchange into one blocking call that gives the head and body together, or the
  // first error from either step.
  auto send = [&](HttpRequest request) {
    return run([&client, request]() -> awaitable<base::Result<std::pair<ResponseHead, std::string>>> {
      auto sending = client.send(request);
      auto response = co_await std::move(sending);
      if (!response) co_return base::fail(response.error());
      auto reading = response->body.read_all();
      auto body = co_await std::move(reading);
      if (!body) co_return base::fail(body.error());
      co_return std::pair{response->head, *body};
    }());
  };
  // The expected echo settles three cases: "X-One" arrives in lower case, "x-empty" is sent
  // although it has no value, and the value with a line break arrives as an empty one, with
  // neither the text before the break nor the text after it.
  auto posted = send({"POST", url("/a?b=1"), {{"X-One", "1"}, {"x-empty", ""}, {"x-bad", "a\r\nInjected: 1"}}, "payload"});
  ASSERT_TRUE(posted.has_value()) << posted.error().message;
  EXPECT_EQ(posted->first.status, 200);
  EXPECT_EQ(posted->second, "POST /a?b=1 payload x-one=1 x-empty= x-bad=");
  bool has_reply_header = false;
  // The comparisons bind tighter than |=, so one matching header sets the flag and later ones
  // cannot clear it.
  for (const auto& [n, v] : posted->first.headers) has_reply_header |= n == "x-reply" && v == "1";
  EXPECT_TRUE(has_reply_header);

  auto got = send({"GET", url("/g"), {}, ""});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, "GET /g ");

  // Redirects come back as they are.
  auto moved = send({"GET", url("/redirect"), {}, ""});
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->first.status, 302);
  EXPECT_EQ(moved->second, "moved");

  // Only http and https; a closed port fails.
  EXPECT_FALSE(send({"GET", "ftp://127.0.0.1:" + std::to_string(port_) + "/", {}, ""}).has_value());
  // No server is involved here: the scheme alone has to make the call fail, or the client would
  // read local files.
  EXPECT_FALSE(send({"GET", "file:///etc/hostname", {}, ""}).has_value());
  // Counts on nothing listening on port 9 of the machine that runs the tests.
  EXPECT_FALSE(send({"GET", "http://127.0.0.1:9/", {}, ""}).has_value());

  // Web pages and foreign hosts are refused.
  auto origin = send({"GET", url("/"), {{"Origin", "https://evil.example"}}, ""});
  // A refusal is an ordinary reply with status 403 and not a client error, so the call itself must
  // succeed. The Host header is left right here, which makes Origin the sole reason for the 403.
  ASSERT_TRUE(origin.has_value());
  EXPECT_EQ(origin->first.status, 403);
  // The connection still goes to the test server; the header alone names another host.
  auto host = send({"GET", url("/"), {{"Host", "evil.example"}}, ""});
  ASSERT_TRUE(host.has_value());
  EXPECT_EQ(host->first.status, 403);
}

// Each side is pushed over its own limit: a 2000-byte request against the server's 1000, and the
// 100000-byte /big reply against the client's 5000.
TEST_F(Loopback, BodyCapsHoldOnBothSides) {
  ServerOptions options;
  options.max_body_bytes = 1000;
  start(echo, std::move(options));
  // The options are set by position. The last 5000 is the reply cap in bytes, the number repeated
  // in the message expected at the end.
  HttpClient small({std::chrono::milliseconds(5000), std::chrono::milliseconds(0), 5000});
  auto outcome = run([&]() -> awaitable<std::pair<std::string, std::string>> {
    auto sending = small.send({"POST", url("/x"), {}, std::string(2000, 'a')});
    auto over = co_await std::move(sending);
    // This value lasts only when no reply came; with a reply, the block below replaces it by the
    // body or the body's error.
    std::string request_side = over ? over->head.status == 200 ? "" : "status" : over.error().message;
    if (over) {
      auto reading = over->body.read_all();
      auto body = co_await std::move(reading);
      request_side = body ? *body : body.error().message;
    }
    // The same client is used again, so the refused upload must not have left it unusable.
    auto getting = small.send({"GET", url("/big"), {}, ""});
    auto big = co_await std::move(getting);
    // The cap may show itself before the head is handed over or while the body is read, and both
    // places give the message to compare.
    if (!big) co_return std::pair{request_side, big.error().message};
    auto reading = big->body.read_all();
    auto body = co_await std::move(reading);
    co_return std::pair{request_side, body ? std::string("whole") : body.error().message};
  }());
  // A search and not an equality, because echo puts the method and target in front of the error.
  EXPECT_NE(outcome.first.find("error: body limit exceeded"), std::string::npos) << outcome.first;
  EXPECT_EQ(outcome.second, "reply body exceeds 5000 bytes");
}

TEST_F(Loopback, RedirectsAreFollowedOnlyWhenAskedAndAStalledCallTimesOut) {
  base::CancelToken release;
  ServerOptions options;
  // Bounds how long TearDown can wait should a /stall handler still be open.
  options.shutdown_deadline = std::chrono::milliseconds(2000);
  start([&](IncomingRequest in) -> awaitable<OutgoingResponse> {
    if (in.target == "/stall") {
      auto waiting = release.wait();
      co_await std::move(waiting);
      co_return OutgoingResponse{200, {}, "late"};
    }
    // Dropping the three characters of "/r/" turns "/r/2" into 2. std::stoi throws on anything
    // that is not a number, so every path other than /stall must have this form.
    const int hops = std::stoi(in.target.substr(3));  // "/r/<n>"
    if (hops == 0) co_return OutgoingResponse{200, {}, "end"};
    co_return OutgoingResponse{302, {{"location", "/r/" + std::to_string(hops - 1)}}, "moved"};
  }, std::move(options));
  // Makes a new client for each call, so no connection or option carries over from the call
  // before. The inner lambda captures nothing and takes its inputs as parameters, which the
  // coroutine frame keeps.
  const auto fetch = [&](ClientOptions o, std::string path) {
    return run([](ClientOptions opts, std::string u) -> awaitable<std::string> {
      HttpClient client(opts);
      auto sending = client.send({"GET", std::move(u), {}, ""});
      auto response = co_await std::move(sending);
      if (!response) co_return "error: " + response.error().message;
      auto reading = response->body.read_all();
      auto body = co_await std::move(reading);
      co_return std::to_string(response->head.status) + " " + (body ? *body : body.error().message);
    }(o, url(path)));
  };
  ClientOptions plain;
  // By default the first 302 is handed back with its own body.
  EXPECT_EQ(fetch(plain, "/r/2"), "302 moved");
  ClientOptions following;
  following.max_redirects = 3;
  // Three hops fit the limit exactly: /r/3 leads to /r/2, /r/1 and /r/0, which answers "end".
  EXPECT_EQ(fetch(following, "/r/3"), "200 end");
  // A fourth hop turns the call into an error and does not return the last 302. The second fetch,
  // in the message, runs only if the check fails.
  EXPECT_TRUE(fetch(following, "/r/4").starts_with("error: ")) << fetch(following, "/r/4");
  ClientOptions hurried;
  // The handler does not answer /stall before release is cancelled, so this limit is what has to
  // end the call.
  hurried.total_timeout = std::chrono::milliseconds(300);
  const auto start_time = std::chrono::steady_clock::now();
  const std::string stalled = fetch(hurried, "/stall");
  EXPECT_TRUE(stalled.starts_with("error: ")) << stalled;
  EXPECT_NE(stalled.find("timed out"), std::string::npos) << stalled;
  // The bound is far above 300 ms to allow for a slow machine; it shows that the call ended
  // without the handler's help.
  EXPECT_LT(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(10));
  // Lets a handler still waiting in /stall finish, so that shutdown need not run to its deadline.
  release.cancel();
}

TEST_F(Loopback, ShutdownWaitsForTheOpenCallUntilTheDeadline) {
  // Set on a runtime thread and polled on the test's thread, hence atomic.
  std::atomic<bool> entered{false};
  base::CancelToken release;
  ServerOptions options;
  // Long enough not to pass during the test, so a server that ends early did not end because of
  // the deadline.
  options.shutdown_deadline = std::chrono::milliseconds(60'000);
  start([&](IncomingRequest) -> awaitable<OutgoingResponse> {
    entered = true;
    auto waiting = release.wait();
    co_await std::move(waiting);
    OutgoingResponse reply{200, {}, "finished"};
    co_return reply;
  }, std::move(options));
  HttpClient client;
  // The closure outlives the call: its coroutine reads the captures through it.
  auto calling = [&]() -> awaitable<std::string> {
    auto sending = client.send({"GET", url("/slow"), {}, ""});
    auto response = co_await std::move(sending);
    if (!response) co_return response.error().message;
    auto reading = response->body.read_all();
    auto body = co_await std::move(reading);
    co_return body ? *body : body.error().message;
  };
  // Spawned directly and not through run(), since the test thread has to go on while the call is
  // open.
  auto call = asio::co_spawn(io_, calling(), asio::use_future);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Cancelled only after the handler has been entered; earlier, the call might not yet count as
  // open.
  stop_.cancel();
  // The listener closes while the call is open; the call still completes.
  for (;;) {
    // Cancelling does not close the listener at that instant, so the port is tried until a
    // connection fails. The blocking connect needs no running context, which is why the probe is
    // never run.
    asio::io_context probe;
    asio::ip::tcp::socket s(probe);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port_}, ec);
    if (ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The port is closed by now but serve_http has not returned: it is waiting for the open call.
  EXPECT_EQ(served_.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  release.cancel();
  EXPECT_EQ(call.get(), "finished");
  // Takes the result here, so TearDown finds the future no longer valid.
  EXPECT_TRUE(served_.get().has_value());
}

TEST_F(Loopback, AtTheDeadlineOpenCallsAreAborted) {
  std::atomic<bool> entered{false};
  std::atomic<bool> deadline_called{false};
  base::CancelToken release;
  ServerOptions options;
  options.shutdown_deadline = std::chrono::milliseconds(50);
  // Nothing else in this test cancels release, so the handler stays blocked until the server calls
  // this. The flag is set first and is therefore visible before any effect of the release.
  options.on_deadline = [&] {
    deadline_called = true;
    release.cancel();
  };
  start([&](IncomingRequest) -> awaitable<OutgoingResponse> {
    entered = true;
    auto waiting = release.wait();
    co_await std::move(waiting);
    OutgoingResponse reply{200, {}, "late"};
    co_return reply;
  }, std::move(options));
  HttpClient client;
  auto calling = [&]() -> awaitable<bool> {
    auto sending = client.send({"GET", url("/slow"), {}, ""});
    auto response = co_await std::move(sending);
    // Returned but not checked, since the late reply and the abort race and the client may see
    // either.
    co_return response.has_value();
  };
  auto call = asio::co_spawn(io_, calling(), asio::use_future);
  while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop_.cancel();
  // Running into the deadline still counts as a successful shutdown.
  EXPECT_TRUE(served_.get().has_value());
  EXPECT_TRUE(deadline_called);
  // Waits for the coroutine, which uses the client and the closure, before both are destroyed at
  // the end of the test.
  call.get();
}

TEST_F(Loopback, DroppingTheBodyOrAbortingEndsTheTransfer) {
  start([](IncomingRequest) -> awaitable<OutgoingResponse> { co_return OutgoingResponse{200, {}, std::string(1 << 20, 'z')}; });
  HttpClient client;
  auto aborted = run([&]() -> awaitable<std::string> {
    {
      auto sending = client.send({"GET", url("/"), {}, ""});
      auto dropped = co_await std::move(sending);
      // EXPECT and not ASSERT: a failed ASSERT does a plain return, which a coroutine may not
      // contain.
      EXPECT_TRUE(dropped.has_value());
      // Goes out of scope unread.
    }
    auto sending = client.send({"GET", url("/"), {}, ""});
    auto response = co_await std::move(sending);
    if (!response) co_return "no head";
    // The head is already here, so the abort can only reach the body; its text is what a later
    // next() reports.
    client.abort_all("stop now");
    for (;;) {
      auto reading = response->body.next();
      auto chunk = co_await std::move(reading);
      if (!chunk) co_return chunk.error().message;
      // A successful result that holds no chunk marks the end of the body, as opposed to the
      // failed result tested before it.
      if (!*chunk) co_return "ended";
    }
  }());
  // Either the abort came first, or the whole (small) body had arrived already.
  EXPECT_TRUE(aborted == "stop now" || aborted == "ended") << aborted;
}

// A reader that takes nothing for a while fills its queue, curl pauses the transfer, and the
// first chunk the reader then takes lets it go on: the whole body arrives, in order.
TEST_F(Loopback, ASlowReaderHoldsTheTransferBackAndGetsTheWholeBody) {
  std::string big(std::size_t{8} << 20, '\0');
  // The i / 4096 term shifts the letters from block to block, so lost or swapped blocks show up.
  // Byte 4096 is (28672 + 1) % 26 = 21, a 'v', where the plain step of 7 would give 20, a 'u'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  start([&big](IncomingRequest) -> awaitable<OutgoingResponse> { co_return OutgoingResponse{200, {}, big}; });
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(60'000);  // a transfer never resumed fails here
  options.read_idle_timeout = std::chrono::milliseconds(1000);  // the pause below does not count
  HttpClient client(options);
  auto got = run([&]() -> awaitable<base::Result<std::string>> {
    auto sending = client.send({"GET", url("/big"), {}, ""});
    auto response = co_await std::move(sending);
    if (!response) co_return base::fail(response.error());
    asio::steady_timer nap(co_await asio::this_coro::executor);
    // The nap is longer than the 1000 ms idle limit, so it would fail the call if time spent not
    // reading were counted.
    nap.expires_after(std::chrono::milliseconds(1500));
    auto napping = nap.async_wait(asio::use_awaitable);
    co_await std::move(napping);
    auto reading = response->body.read_all();
    co_return co_await std::move(reading);
  }());
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(got->size(), big.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB strings.
  EXPECT_TRUE(*got == big);
}

// The client's transfers run on the caller's context and leave nothing pending there once they
// are done: run() returns while the client lives on, and the client serves calls on another
// context, and after the first context is gone (an open call there ends with it).
TEST_F(Loopback, TransfersRunOnTheCallersContextAndLeaveNothingBehind) {
  start([](IncomingRequest in) -> awaitable<OutgoingResponse> {
    co_return OutgoingResponse{200, {}, in.target == "/big" ? std::string(1 << 20, 'q') : std::string("hello")};
  });
  HttpClient client;
  const auto call = [&](asio::io_context& context, std::string path) {
    auto calling = [](HttpClient& c, std::string u) -> awaitable<std::string> {
      auto fetching = fetch_text(c, std::move(u));
      auto body = co_await std::move(fetching);
      co_return body.starts_with("error: ") ? body : std::to_string(body.size());
    };
    auto done = asio::co_spawn(context, calling(client, url(path)), asio::use_future);
    // Only this thread runs the context, and run_for returns early once no work is left. It leaves
    // the context stopped in that case but not when the time runs out, and the next check relies
    // on that difference.
    context.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(context.stopped()) << "work left on the context after " << path;
    // The future is asked without waiting, because nobody runs the context any more and a plain
    // get() could block for ever.
    return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? done.get() : std::string("unfinished");
  };
  {
    asio::io_context first;
    EXPECT_EQ(call(first, "/a"), "5");
    // A context that has run out of work stays stopped, and later runs return at once until it is
    // restarted.
    first.restart();
    EXPECT_EQ(call(first, "/big"), std::to_string(1 << 20));
    // A call whose body is never read when its context goes away.
    auto open = [](HttpClient& c, std::string u) -> awaitable<void> {
      auto sending = c.send({"GET", std::move(u), {}, ""});
      auto response = co_await std::move(sending);
      if (!response) co_return;
      // Keeps the coroutine, and with it the unread response, alive until the context is
      // destroyed.
      asio::steady_timer forever(co_await asio::this_coro::executor);
      forever.expires_after(std::chrono::hours(1));
      auto waiting = forever.async_wait(asio::use_awaitable);
      co_await std::move(waiting);
    };
    asio::co_spawn(first, open(client, url("/big")), asio::detached);
    first.restart();
    // Gives the call time to get going; the block then ends and destroys the context with the
    // coroutine still suspended in it.
    first.run_for(std::chrono::milliseconds(300));
  }
  asio::io_context second;
  EXPECT_EQ(call(second, "/a"), "5");
  {
    asio::io_context third;
    EXPECT_EQ(call(third, "/big"), std::to_string(1 << 20));
  }
  // Goes back to a context used earlier, after calls on another one, so the client must not stay
  // tied to the last context it served.
  second.restart();
  EXPECT_EQ(call(second, "/big"), std::to_string(1 << 20));
}

// Calls one after the other, some on a connection kept from the call before and some on a new
// one (the call before asked for its connection to be closed), and a reply too big for the
// socket's buffer between them: every call gets its whole reply, none waits for its time-out.
TEST_F(Loopback, CallsInARowOnKeptAndNewConnectionsEachGetTheirWholeReply) {
  std::string big(std::size_t{4} << 20, '\0');
  // Neighbouring letters lie 13 apart and the pair moves on by one every 1000 bytes: bytes 0, 1
  // and 1000 are 'a', 'n' and 'b'.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 13 + i / 1000) % 26);
  start([&big](IncomingRequest in) -> awaitable<OutgoingResponse> {
    co_return OutgoingResponse{200, {}, in.target == "/big" ? big : in.target};
  });
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(10'000);
  HttpClient client(options);
  struct Step {
    std::string path;
    bool close;  // asks for the connection to be closed after the reply
  };
  // A step marked true makes the next one connect anew. So /4, /7, the second /big and /9 need new
  // connections, while /2, /3, the first /big, /6 and /10 can use a kept one.
  const std::vector<Step> steps = {{"/1", false}, {"/2", false}, {"/3", true},   {"/4", false}, {"/big", false},
                                   {"/6", true},  {"/7", true},  {"/big", true}, {"/9", false}, {"/10", false}};
  for (const auto& step : steps) {
    auto got = run([&]() -> awaitable<base::Result<std::string>> {
      HeaderList headers;
      if (step.close) headers.emplace_back("Connection", "close");
      auto sending = client.send({"GET", url(step.path), std::move(headers), ""});
      auto response = co_await std::move(sending);
      if (!response) co_return base::fail(response.error());
      auto reading = response->body.read_all();
      co_return co_await std::move(reading);
    }());
    // Stops at the first failure, since later steps depend on the connection state this one
    // leaves.
    ASSERT_TRUE(got.has_value()) << step.path << ": " << got.error().message;
    EXPECT_TRUE(*got == (step.path == "/big" ? big : step.path)) << step.path << ": " << got->size() << " bytes";
  }
}

// The reader of a lone call gets its chunks and the end inside the client's own step, and may go
// on from there: one coroutine makes call after call, and drops some bodies after their first
// chunk; every call it reads gets its whole reply.
TEST_F(Loopback, AReaderGoesOnFromInsideItsLoneCall) {
  start([](IncomingRequest in) -> awaitable<OutgoingResponse> {
    // Targets ending in 0 get a long body, the rest a short one. The targets contain no dot, so
    // the first dot marks where the target ends.
    co_return OutgoingResponse{200, {}, in.target + std::string(in.target.ends_with("0") ? 300'000 : 2'000, '.')};
  });
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(20'000);
  HttpClient client(options);
  auto got = run([&]() -> awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 1; i <= 30; ++i) {
      const std::string target = "/r" + std::to_string(i);
      auto sending = client.send({"GET", url(target), {}, ""});
      auto response = co_await std::move(sending);
      if (!response) {
        seen.push_back("error: " + response.error().message);
        continue;
      }
      // Calls 3, 6 and so on to 30 drop their body, so 30 drops a long one while 10 and 20 read
      // theirs in full.
      if (i % 3 == 0) {
        auto reading = response->body.next();
        auto first = co_await std::move(reading);
        seen.push_back(first && *first && (*first)->starts_with(target) ? "dropped" : "bad first chunk");
        continue;  // the body goes out of scope after one chunk
      }
      auto reading = response->body.read_all();
      auto body = co_await std::move(reading);
      // Target and total size identify the reply without keeping it: call 10 gives "/r10 300004",
      // four characters of target and 300000 dots.
      seen.push_back(body ? body->substr(0, body->find('.')) + " " + std::to_string(body->size())
                          : "error: " + body.error().message);
    }
    co_return seen;
  }());
  // Must hold before the loop below indexes got.
  ASSERT_EQ(got.size(), 30u);
  for (int i = 1; i <= 30; ++i) {
    const std::string target = "/r" + std::to_string(i);
    const std::size_t size = target.size() + (i % 10 == 0 ? 300'000 : 2'000);
    EXPECT_EQ(got[i - 1], i % 3 == 0 ? std::string("dropped") : target + " " + std::to_string(size));
  }
}

// Many calls at once from the runtime's two threads share one client.
TEST_F(Loopback, ManyCallsAtOnceEachGetTheirOwnReply) {
  start([](IncomingRequest in) -> awaitable<OutgoingResponse> {
    // Starts with the request's own target, so a reply given to the wrong call is noticed.
    co_return OutgoingResponse{200, {}, in.target + std::string(50'000, '.')};
  });
  HttpClient client;
  std::vector<std::future<std::string>> calls;
  auto calling = [](HttpClient& c, std::string u) -> awaitable<std::string> {
    auto fetching = fetch_text(c, std::move(u));
    auto body = co_await std::move(fetching);
    co_return body.starts_with("error: ") ? body : body.substr(0, body.find('.')) + " " + std::to_string(body.size());
  };
  // All 64 calls are spawned before the first result is awaited, so they overlap. They may finish
  // in any order, as each future belongs to one target: call 7 must give "/c7 50003".
  for (int i = 0; i < 64; ++i) calls.push_back(asio::co_spawn(io_, calling(client, url("/c" + std::to_string(i))), asio::use_future));
  for (int i = 0; i < 64; ++i) {
    const std::string target = "/c" + std::to_string(i);
    EXPECT_EQ(calls[i].get(), target + " " + std::to_string(target.size() + 50'000));
  }
}

}  // namespace
}  // namespace quarn_http
