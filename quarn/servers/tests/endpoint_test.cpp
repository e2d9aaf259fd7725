// The preview server and the built-in MCP endpoint over real loopback HTTP: the refusal tables of
// both, and new_page carried through to the preview server's event.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <utility>

#include "quarn/servers/mcp_endpoint.h"
#include "quarn/servers/port_manager.h"
#include "quarn/servers/preview_server.h"
#include "quarn/servers/tests/rig.h"
#include "quarn/service/tests/log_capture.h"

namespace quarn::servers {
namespace {

using nlohmann::json;
using testing::Reply;
using testing::Rig;
using testing::url_of;

// Both start helpers give this token to their server and with_token sends it, so the 401 rows are
// the requests that lack it or present it in a form the server does not take.
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// Shared by the test and the emit callback that the preview server calls while handling a request.
// The mutex covers urls and fail alike, so the test has to hold it to touch either once a server
// is running.
struct Emitted {
  std::mutex mutex;
  std::vector<std::string> urls;
  // Tested before the url is stored: a failing emit returns "no window" and leaves urls as it was.
  bool fail = false;
};

// A preview server of this process on a fresh port, recorded in PortCache as the program does.
std::uint16_t start_preview(Rig& rig, std::shared_ptr<Emitted> emitted) {
  // Port 0 lets the system choose a free port, so servers started by different tests do not
  // collide.
  auto listener = quarn_http::bind_loopback_listener(rig.runtime().io().get_executor(), 0);
  EXPECT_TRUE(listener);
  // Copied now because the listener is moved away below and must not be read after that.
  const auto port = listener->port;
  PreviewServerContext context;
  context.token = std::string(kToken);
  // The lambda holds its own shared_ptr. The tests declare the rig before the record, so their own
  // pointer is released first while the rig may still be running the server that uses it.
  context.emit = [emitted](const std::string& url) -> base::Status {
    std::lock_guard lock(emitted->mutex);
    if (emitted->fail) return base::fail("no window");
    emitted->urls.push_back(url);
    return {};
  };
  // The lambda below is not mutable, so a listener captured by value would be const and could not
  // be moved out. Behind a shared_ptr the pointee stays movable, and the lambda is good for a
  // single run because that run empties it.
  auto shared_listener = std::make_shared<quarn_http::LoopbackListener>(std::move(*listener));
  rig.serve_with([shared_listener, context](base::CancelToken stop) {
    return run_preview_server(std::move(*shared_listener), context, stop);
  });
  return port;
}

// The same start sequence as start_preview, but without a context: the endpoint gets just its
// listener, token and stop signal. It learns where the preview server is through set_preview_port,
// which a test calls separately.
std::uint16_t start_mcp(Rig& rig) {
  auto listener = quarn_http::bind_loopback_listener(rig.runtime().io().get_executor(), 0);
  EXPECT_TRUE(listener);
  const auto port = listener->port;
  auto shared_listener = std::make_shared<quarn_http::LoopbackListener>(std::move(*listener));
  rig.serve_with([shared_listener](base::CancelToken stop) {
    return run_mcp_server(std::move(*shared_listener), std::string(kToken), stop);
  });
  return port;
}

// Appends to the caller's headers, so an Authorization header already in the list stays in front
// of this one and both are sent.
quarn_http::HeaderList with_token(quarn_http::HeaderList headers = {}) {
  headers.emplace_back("Authorization", "Bearer " + std::string(kToken));
  return headers;
}

// One server takes the whole table in sequence. The order of the rows matters, because the log
// lines are matched to them by index and the emitted urls are compared as an ordered list.
TEST(PreviewServer, RefusalsAndRoutesWithTheRunsTokenAndNoCrossOriginAccess) {
  Rig rig;
  auto emitted = std::make_shared<Emitted>();
  const auto port = start_preview(rig, emitted);
  const quarn_http::HeaderList json_type = with_token({{"Content-Type", "application/json"}});
  struct Case {
    const char* method;
    const char* path;
    quarn_http::HeaderList headers;
    std::string body;
    unsigned status;
    std::string body_start;  // the reply body starts with this
  };
  // Ten bytes over the limit and made of spaces, which is not valid JSON either. The expected 413
  // instead of 400 shows that the size is judged before the content.
  const std::string big(kPreviewBodyLimit + 10, ' ');
  // Paths below a route reach the same route, so /health/anything is answered like /health. A
  // missing Content-Type is accepted on /open-preview while text/plain gets 415. In the body,
  // unknown members are ignored, a null title is allowed but a numeric one is a 400, and an array
  // is read by position as url, then title. A url that parses but has a refused scheme also gives
  // 400, with a JSON reply instead of the deserialize text.
  const std::vector<Case> cases = {
      {"GET", "/health", with_token(), "", 200, "\"OK\""},
      {"GET", "/health/anything", with_token(), "", 200, "\"OK\""},
      {"GET", "/health", {}, "", 401, "Unauthorized"},
      {"GET", "/health", {{"Authorization", "Bearer wrong"}}, "", 401, "Unauthorized"},
      {"GET", "/health", with_token({{"Origin", "http://evil.example"}}), "", 403, ""},
      {"GET", "/health", with_token({{"Host", "evil.example"}}), "", 403, ""},
      {"GET", "/health", with_token({{"X-Filler", std::string(70 * 1024, 'x')}}), "", 431, ""},
      {"POST", "/health", with_token(), "", 405, "HTTP method not allowed"},
      {"GET", "/open-preview", with_token(), "", 405, "HTTP method not allowed"},
      {"OPTIONS", "/open-preview", with_token(), "", 405, "HTTP method not allowed"},
      {"GET", "/", with_token(), "", 404, ""},
      {"GET", "/elsewhere", with_token(), "", 404, ""},
      {"POST", "/open-preview", with_token({{"Content-Type", "text/plain"}}), R"({"url":"http://a.example/"})", 415,
       "The request's content-type is not supported"},
      {"POST", "/open-preview", json_type, "not json", 400, "Request body deserialize error: "},
      {"POST", "/open-preview", json_type, R"({"title":"t"})", 400, "Request body deserialize error: "},
      {"POST", "/open-preview", json_type, R"({"url":5})", 400, "Request body deserialize error: "},
      {"POST", "/open-preview", json_type, R"({"url":"http://a.example/","title":7})", 400,
       "Request body deserialize error: "},
      {"POST", "/open-preview", json_type, R"x({"url":"javascript:alert(1)"})x", 400, R"({"success":false)"},
      {"POST", "/open-preview", json_type, R"({"url":"data:text/html,hi"})", 400, R"({"success":false)"},
      {"POST", "/open-preview", json_type, R"({"url":""})", 400, R"({"success":false)"},
      {"POST", "/open-preview", json_type, R"({"url":"ftp://a.example/x"})", 400, R"({"success":false)"},
      {"POST", "/open-preview", json_type, big, 413, ""},
      {"POST", "/open-preview", json_type, R"({"url":"http://a.example/one","extra":[1]})", 200,
       R"({"success":true,"message":"Preview opened for: http://a.example/one"})"},
      {"POST", "/open-preview/anything", with_token(), R"({"url":"https://a.example/two","title":null})", 200,
       R"({"success":true,)"},
      {"POST", "/open-preview", json_type, R"(["file:///tmp/a b.html","T"])", 200, R"({"success":true,)"},
      {"POST", "/open-preview", json_type, R"({"url":"localhost:3000"})", 200,
       R"({"success":true,"message":"Preview opened for: http://localhost:3000"})"},
  };
  // Created before the first request, so that the capture holds a line for each row of the table.
  quarn::service::testing::LogCapture log;
  for (const auto& c : cases) {
    const Reply r = rig.call(c.method, url_of(port, c.path), c.headers, c.body);
    // The body is cut to 60 characters because the oversized row would otherwise put its whole
    // padding into a failure message.
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body.substr(0, 60));
    EXPECT_EQ(r.status, c.status) << r.body << r.error;
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    // An empty body_start matches any reply, so the 404 rows need this extra check to prove that
    // their body is really empty.
    if (c.body_start.empty() && c.status == 404) {
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(r.header("access-control-allow-origin"), "");
  }
  // One access-log line per request, refusals of the server itself (Host, Origin, a head too
  // large) included, each with the client's address and the time in a unit of its own.
  const auto lines = log.matching("INFO preview_server ");
  // An assertion that ends the test, since the loop below indexes lines by the position in cases.
  ASSERT_EQ(lines.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const std::string path = std::string(c.path);
    // The client port and the duration vary from run to run and are matched by pattern. The path
    // goes into the expression unescaped, which works while the table's paths contain no regex
    // metacharacters.
    const std::regex shape("INFO preview_server 127\\.0\\.0\\.1:[0-9]+ \"" + std::string(c.method) + " " + path +
                           " HTTP/1\\.1\" " + std::to_string(c.status) + " \"-\" \"[^\"]*\" [0-9]+(\\.[0-9]+)?(ns|µs|ms|s)");
    EXPECT_TRUE(std::regex_match(lines[i], shape)) << lines[i];
  }
  std::lock_guard lock(emitted->mutex);
  EXPECT_EQ(emitted->urls, (std::vector<std::string>{"http://a.example/one", "https://a.example/two",
                                                      "file:///tmp/a b.html", "http://localhost:3000"}));
}

// The unit is the largest one in which the value is at least 1, and trailing zeros of the fraction
// are dropped. So 12'500 ns is 12.5µs, 999'999 ns still counts as microseconds, and 1'000'042 ns
// becomes 1.000042ms. Zero stays in ns.
TEST(PreviewServer, DurationsInTheirOwnUnit) {
  using std::chrono::nanoseconds;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0ns"},          {850, "850ns"},         {1'000, "1µs"},        {12'500, "12.5µs"},
      {999'999, "999.999µs"}, {1'000'042, "1.000042ms"}, {250'000'000, "250ms"}, {3'000'000'001, "3.000000001s"},
  };
  for (const auto& [ns, text] : cases) EXPECT_EQ(duration_text(nanoseconds(ns)), text) << ns;
}

TEST(PreviewServer, AFailedEmitIsReportedAsFailure) {
  Rig rig;
  auto emitted = std::make_shared<Emitted>();
  // Set before the server starts, when nothing else can reach the record, so no lock is taken
  // here.
  emitted->fail = true;
  const auto port = start_preview(rig, emitted);
  const Reply r = rig.call("POST", url_of(port, "/open-preview"), with_token(), R"({"url":"http://a.example/"})");
  // The HTTP status stays 200 although the page was not opened. A client has to read success in
  // the body, which the MCP endpoint is tested for further down.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":false,"message":"Failed to emit event: no window"})");
}

// Posts one message with a valid token and type and returns the parsed reply. It expects 200 for
// JSON-RPC errors too, because those travel in the body; HTTP refusals and notifications therefore
// cannot be tested through it.
json rpc(Rig& rig, std::uint16_t port, const json& message) {
  const Reply r = rig.call("POST", url_of(port, "/mcp"), with_token({{"Content-Type", "application/json"}}),
                           message.dump());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // With exceptions turned off, an unparsable body yields a discarded value, which fails the
  // caller's comparison instead of throwing out of the test.
  return json::parse(r.body, nullptr, false);
}

TEST(McpEndpoint, MethodsAndTheirReplies) {
  Rig rig;
  const auto port = start_mcp(rig);
  // The params hold a member that initialize does not define, and the reply is the full fixed
  // answer all the same.
  EXPECT_EQ(rpc(rig, port, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"x", 1}}}}),
            json::parse(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05",
              "capabilities":{"tools":{}},"serverInfo":{"name":"quarn_internal_tool","version":"1.0.0"}}})"));
  // A string id this time: it has to come back as the string "a", not converted to a number.
  const json listed = rpc(rig, port, {{"jsonrpc", "2.0"}, {"id", "a"}, {"method", "tools/list"}});
  ASSERT_EQ(listed["result"]["tools"].size(), 1u);
  EXPECT_EQ(listed["id"], "a");
  // Compared as JSON values, so the order of the keys in the schema does not matter here.
  EXPECT_EQ(listed["result"]["tools"][0]["inputSchema"], json::parse(R"({"type":"object","properties":{
      "url":{"type":"string","description":"URL to load in the browser"},
      "title":{"type":"string","description":"Title for the browser tab"}},"required":["url"]})"));
  struct Case {
    json request;
    json id;
    int code;
    std::string message;
  };
  // None of these requests carries a jsonrpc member, and they are still processed. An id of any
  // JSON type is echoed, even an object. A method that is absent or not a string is reported as an
  // empty name. A batch array is treated as one message without id or method, hence the null id.
  // An explicit null id still gets a reply, unlike a message with no id at all.
  const std::vector<Case> cases = {
      {{{"id", {{"k", 1}}}, {"method", "resources/list"}}, {{"k", 1}}, -32601, "Method not found: resources/list"},
      {{{"id", 3}}, 3, -32601, "Method not found: "},
      {{{"id", 4}, {"method", 12}}, 4, -32601, "Method not found: "},
      {json::array({{{"id", 5}, {"method", "initialize"}}}), nullptr, -32601, "Method not found: "},
      {{{"id", nullptr}, {"method", "tools/call"}}, nullptr, -32601, "Unknown tool: "},
      {{{"id", 6}, {"method", "tools/call"}, {"params", {{"name", "other"}}}}, 6, -32601, "Unknown tool: other"},
  };
  for (const auto& c : cases) {
    const json reply = rpc(rig, port, c.request);
    EXPECT_EQ(reply["id"], c.id) << c.request.dump();
    EXPECT_EQ(reply["error"], (json{{"code", c.code}, {"message", c.message}})) << c.request.dump();
    EXPECT_FALSE(reply["error"].contains("data"));
  }
}

TEST(McpEndpoint, OnlyThisRunsAgentsGetInWithAJsonTypeAndANotificationGets202) {
  Rig rig;
  const auto port = start_mcp(rig);
  // A request that succeeds when the headers are right, so a refusal in the rows using it comes
  // from the method, path or headers.
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";
  struct Case {
    const char* method;
    const char* path;
    quarn_http::HeaderList headers;
    std::string body;
    unsigned status;
  };
  const quarn_http::HeaderList json_type{{"Content-Type", "application/json"}};
  // The token must follow a Bearer scheme, so sending it bare is a 401. Both 403 rows carry the
  // right token, which shows that it does not make up for a foreign Origin or Host. Unlike the
  // preview server, this endpoint answers a missing Content-Type with 415, while a charset
  // parameter after the JSON type is fine. The oversized body exceeds the limit by a single byte.
  const std::vector<Case> cases = {
      {"POST", "/mcp", json_type, init, 401},
      {"POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", "Bearer nope"}}, init, 401},
      {"POST", "/mcp", {{"Content-Type", "application/json"}, {"Authorization", std::string(kToken)}}, init, 401},
      {"POST", "/mcp", with_token({{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}}), init, 403},
      {"POST", "/mcp", with_token({{"Content-Type", "application/json"}, {"Host", "evil.example:80"}}), init, 403},
      {"POST", "/mcp", with_token({{"Content-Type", "text/plain"}}), init, 415},
      {"POST", "/mcp", with_token(), init, 415},
      {"GET", "/mcp", with_token(), "", 405},
      {"POST", "/other", with_token(json_type), init, 404},
      {"POST", "/mcp", with_token(json_type), "{not json", 400},
      {"POST", "/mcp", with_token(json_type), std::string(kMcpBodyLimit + 1, ' '), 413},
      {"POST", "/mcp", with_token({{"Content-Type", "application/json; charset=utf-8"}}), init, 200},
      {"POST", "/mcp", with_token({{"Authorization", "bearer " + std::string(kToken)}, {"Content-Type", "application/json"}}),
       init, 200},
  };
  quarn::service::testing::LogCapture log;
  for (const auto& c : cases) {
    const Reply r = rig.call(c.method, url_of(port, c.path), c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body << r.error;
    // Refusals are plain HTTP replies. A body containing "jsonrpc" would mean that the message had
    // been handled in spite of the status.
    if (c.status != 200) {
      EXPECT_EQ(r.body.find("jsonrpc"), std::string::npos) << r.body;
    }
  }
  // A notification is accepted without a reply.
  const Reply note = rig.call("POST", url_of(port, "/mcp"), with_token(json_type),
                              R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
}

// Runs both servers and walks one endpoint through several preview servers. set_preview_port takes
// effect on an endpoint that is already running, so each part points it at its target before
// calling.
TEST(McpEndpoint, NewPageReachesThePreviewServerAndCountsOnlyItsYes) {
  Rig rig;
  auto emitted = std::make_shared<Emitted>();
  const auto preview = start_preview(rig, emitted);
  const auto port = start_mcp(rig);
  // The title is a number, which the preview server itself would answer with 400. The call is
  // expected to succeed, so the endpoint must not pass such a title on unchanged.
  const json call = {{"jsonrpc", "2.0"},
                     {"id", 9},
                     {"method", "tools/call"},
                     {"params", {{"name", "new_page"}, {"arguments", {{"url", "http://127.0.0.1:5173/"}, {"title", 3}}}}}};
  set_preview_port(preview);
  EXPECT_EQ(rpc(rig, port, call)["result"],
            json::parse(R"({"content":[{"type":"text","text":"Successfully opened web preview: http://127.0.0.1:5173/"}]})"));
  {
    // The lock has to end with this block. The next call makes the server run emit, which takes
    // the same mutex, so holding it across rpc would leave both sides waiting.
    std::lock_guard lock(emitted->mutex);
    EXPECT_EQ(emitted->urls, std::vector<std::string>{"http://127.0.0.1:5173/"});
    emitted->fail = true;
  }
  // The preview server answered, but could not hand the page on.
  EXPECT_EQ(rpc(rig, port, call)["error"], (json{{"code", -32000},
                                                 {"message", "Preview server refused the page: Failed to emit event: no window"}}));
  // A url the preview server does not open.
  json bad = call;
  bad["params"]["arguments"] = {{"url", "javascript:alert(1)"}};
  EXPECT_EQ(rpc(rig, port, bad)["error"]["code"], -32000);
  // A stand-in that says 200 with success false is no success either.
  const auto liar = rig.serve(testing::fixed(200, "application/json", R"({"success":false,"message":"no"})"));
  // From here the endpoint talks to the stub, whose message "no" must show up at the end of the
  // error text.
  set_preview_port(liar);
  EXPECT_EQ(rpc(rig, port, call)["error"],
            (json{{"code", -32000}, {"message", "Preview server refused the page: no"}}));
  // Nobody listens.
  std::uint16_t gone = 0;
  {
    // Binding and then releasing a listener gives a port number on which connections are refused,
    // which leads to the connection error instead of a refusal message.
    auto l = quarn_http::bind_loopback_listener(rig.runtime().io().get_executor(), 0);
    gone = l->port;
  }
  set_preview_port(gone);
  EXPECT_EQ(rpc(rig, port, call)["error"],
            (json{{"code", -32000}, {"message", "Failed to connect to preview server. Make sure Quarn is running."}}));
}

}  // namespace
}  // namespace quarn::servers
