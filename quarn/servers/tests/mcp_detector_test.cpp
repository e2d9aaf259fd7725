// The MCP server probe against stubs that answer crafted statuses and bodies, a socket that never
// answers, and our own MCP endpoint.
#include "quarn/servers/mcp_detector.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/asio/ip/tcp.hpp>

#include "quarn/servers/mcp_endpoint.h"
#include "quarn/servers/tests/rig.h"

namespace quarn::servers {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using testing::Rig;
using testing::url_of;

// Runs the probe to its end and returns its report. The report is an ordered_json, so tests that
// compare its dump also fix the order of the keys.
ordered_json probe(Rig& rig, McpProbeConfig config, std::chrono::milliseconds deadline = kMcpTestDeadline) {
  return rig.run(run_mcp_test(std::move(config), deadline));
}

// Sets just the url and leaves the rest at the struct's defaults; tests change server_type or
// headers on the result.
McpProbeConfig http_config(std::string url) {
  McpProbeConfig c;
  c.url = std::move(url);
  return c;
}

TEST(McpProbe, ConfigReading) {
  // The url is the one required setting. Absent, a number, null and a config that is not an object
  // all end in the same message.
  EXPECT_EQ(read_probe_config(json::object()).error().message, "缺少 URL 配置");
  EXPECT_EQ(read_probe_config({{"url", 5}}).error().message, "缺少 URL 配置");
  EXPECT_EQ(read_probe_config({{"url", nullptr}}).error().message, "缺少 URL 配置");
  EXPECT_EQ(read_probe_config(json::array()).error().message, "缺少 URL 配置");
  // Optional settings of the wrong type do not fail the reading. The numeric server_type and
  // session_id are replaced by their defaults, and header B is dropped because its value is not a
  // string, while A is kept.
  auto c = read_probe_config({{"url", "http://x/"}, {"server_type", 3}, {"session_id", 4},
                              {"headers", {{"A", "1"}, {"B", 2}}}});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server_type, "http");
  EXPECT_EQ(c->session_id, "default-session");
  EXPECT_EQ(c->headers, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
  // Headers given as an array count as none at all.
  EXPECT_TRUE(read_probe_config({{"url", "http://x/"}, {"headers", json::array({"A"})}})->headers.empty());
}

// The type is compared with its case, so "HTTP" is as unsupported as "ws". The stdio message
// complains about a missing command, because this config carries only a url.
TEST(McpProbe, TypesThatAreNotProbed) {
  Rig rig;
  struct Case {
    const char* type;
    const char* error;
  };
  for (const auto& c : {Case{"stdio", "stdio 类型服务器缺少 command 配置"}, Case{"HTTP", "不支持的 MCP 服务器类型: HTTP"},
                        Case{"ws", "不支持的 MCP 服务器类型: ws"}}) {
    auto config = http_config("http://127.0.0.1:1/");
    config.server_type = c.type;
    const auto r = probe(rig, config);
    // The measured time is copied from the result since it cannot be predicted. Everything else is
    // compared as text, including the order of the keys and tools being null, not an empty list.
    EXPECT_EQ(r.dump(), ordered_json({{"success", false}, {"error", c.error}, {"tools", nullptr},
                                      {"response_time", r["response_time"]}})
                            .dump());
  }
}

TEST(McpProbe, CraftedAnswersWhereAJsonRpcErrorInA200Fails) {
  Rig rig;
  // The middle entry has no name and must vanish from the result. The last one has nothing but a
  // name, which the exact comparison at the end of the test uses to check the null fields.
  const std::string tools = R"({"result":{"tools":[{"name":"b","description":"B","inputSchema":{"type":"object"}},
      {"description":"nameless"},{"name":"a"}]}})";
  struct Case {
    unsigned status;
    std::string type;
    std::string body;
    bool success;
    std::string error;  // for a failure
    std::vector<std::string> tools;
  };
  // In a 200 reply, an event stream whose data is not JSON still counts as a working server
  // without tools. A code member decides otherwise: 0 and the string "200" pass, while null, 200.0
  // and "E1" fail and are quoted as JSON in the error. A string msg becomes the error text, and an
  // object msg can hold the tools. For an HTTP error status the text is error.message if there is
  // one, else the error value as JSON, else the raw body.
  const std::vector<Case> cases = {
      {200, "text/event-stream", "event: message\ndata: not json\n\n", true, "", {}},
      {200, "application/json", R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2024-11-05","serverInfo":{"name":"s"}}})",
       true, "", {}},
      {200, "application/json", R"({"code":0,"result":{"tools":[{"name":"b"},{"x":1},{"name":"a"}]}})", true, "", {"b", "a"}},
      {200, "application/json", tools, true, "", {"b", "a"}},
      {200, "application/json", R"({"code":"200","msg":{"tools":[{"name":"m"}]}})", true, "", {"m"}},
      {200, "application/json", R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"bad request"}})", false,
       "MCP 请求失败: MCP 服务器返回错误 (code: -32600): bad request", {}},
      {200, "application/json", R"({"code":500,"msg":"server broke"})", false, "MCP 请求失败: server broke", {}},
      {200, "application/json", R"({"code":"E1"})", false, R"(MCP 请求失败: MCP 服务器返回错误 (code: "E1"))", {}},
      {200, "application/json", R"({"code":200.0})", false, "MCP 请求失败: MCP 服务器返回错误 (code: 200.0)", {}},
      {200, "application/json", R"({"code":null,"msg":5,"message":"not used"})", false,
       "MCP 请求失败: MCP 服务器返回错误 (code: null)", {}},
      {404, "text/plain", "no such thing", false, "MCP 请求失败: HTTP 404 Not Found: no such thing", {}},
      {500, "application/json", R"({"error":{"message":"boom"}})", false, "MCP 请求失败: HTTP 500 Internal Server Error: boom", {}},
      {500, "application/json", R"({"error":"text"})", false, R"(MCP 请求失败: HTTP 500 Internal Server Error: "text")", {}},
      {599, "text/plain", "odd", false, "MCP 请求失败: HTTP 599 <unknown status code>: odd", {}},
  };
  for (const auto& c : cases) {
    // Each row gets a stub of its own on a new port, so no state carries over from one answer to
    // the next.
    const auto port = rig.serve(testing::fixed(c.status, c.type, c.body));
    const auto r = probe(rig, http_config(url_of(port, "/mcp")));
    SCOPED_TRACE(c.body);
    EXPECT_EQ(r["success"], c.success) << r.dump();
    if (c.success) {
      EXPECT_TRUE(r["error"].is_null());
      std::vector<std::string> names;
      for (const auto& t : r["tools"]) names.push_back(t["name"]);
      // The order counts: tools are reported as the server listed them, b before a, and not
      // sorted.
      EXPECT_EQ(names, c.tools);
    } else {
      EXPECT_EQ(r["error"], c.error);
      EXPECT_TRUE(r["tools"].is_null());
    }
  }
  // The tool objects: keys in order, schema renamed, a missing description and schema as null.
  const auto port = rig.serve(testing::fixed(200, "application/json", tools));
  EXPECT_EQ(probe(rig, http_config(url_of(port, "/")))["tools"].dump(),
            R"([{"name":"b","description":"B","input_schema":{"type":"object"}},)"
            R"({"name":"a","description":null,"input_schema":null}])");
}

// A stub streamable HTTP server: records what it gets, answers initialize with a session and
// tools/list with one tool, as event streams.
struct Recorded {
  // Guards both lists. One request adds to both under a single lock, so the same index in bodies
  // and headers belongs to the same request.
  std::mutex mutex;
  std::vector<std::string> bodies;
  std::vector<quarn_http::HeaderList> headers;
};

// Checks the whole exchange: initialize, the initialized notification, then tools/list, with the
// session id from the first reply repeated later on if it is acceptable.
TEST(McpProbe, AfterInitializeItListsTheToolsInTheSession) {
  struct Case {
    const char* session;               // what the server answers in Mcp-Session-Id
    std::optional<std::string> taken;  // what the later requests carry
  };
  // Only visible ASCII (and tabs) is taken as a session id.
  const Case cases[] = {{"s-1", "s-1"}, {"s\t2", "s\t2"}, {"s-\xC3\xA9", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    // A new rig and a new record for each session value, so the request count below starts from
    // zero.
    Rig rig;
    auto seen = std::make_shared<Recorded>();
    const std::string session = c.session;
    const auto port = rig.serve([seen, session](quarn_http::IncomingRequest in) -> boost::asio::awaitable<quarn_http::OutgoingResponse> {
      auto reading = in.read_body();
      auto body = co_await std::move(reading);
      const json message = json::parse(body.value_or(""), nullptr, false);
      {
        // The lock covers just the two insertions and is released before the handler builds its
        // reply.
        std::lock_guard lock(seen->mutex);
        seen->bodies.push_back(body.value_or(""));
        seen->headers.push_back(in.headers);
      }
      const std::string method = message.value("method", "");
      if (method == "initialize") {
        co_return quarn_http::OutgoingResponse{
            200, {{"content-type", "text/event-stream"}, {"mcp-session-id", session}},
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"protocolVersion\":\"2024-11-05\","
            "\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":\"stub\"}}}\n\n"};
      }
      // The notification gets 202 and no body, so the probe must go on without waiting for a
      // JSON-RPC result.
      if (method == "notifications/initialized") co_return quarn_http::OutgoingResponse{202, {}, {}};
      // Reached by whatever is neither of the two methods above. The stub does not check for
      // tools/list itself; the recorded bodies do that afterwards.
      co_return quarn_http::OutgoingResponse{
          200, {{"content-type", "text/event-stream"}},
          "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":[{\"name\":\"echo\"}]}}\n\n"};
    });
    auto config = http_config(url_of(port, "/mcp"));
    // The last two headers cannot be sent in HTTP: one value holds a control character and one
    // name holds a space. They must be left out without failing the probe. The literal is split
    // after \x01 because the b that follows would otherwise be read as a third hex digit of the
    // escape.
    config.headers = {{"Accept", "application/json"}, {"X-Key", "k"}, {"Bad", "a\x01" "b"}, {"bad name", "v"}};
    const auto r = probe(rig, config);
    EXPECT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(r["tools"].size(), 1u) << r.dump();
    EXPECT_EQ(r["tools"][0]["name"], "echo");
    std::lock_guard lock(seen->mutex);
    // Exactly three requests, and an assertion that ends the test, since the checks below index
    // into both lists.
    ASSERT_EQ(seen->bodies.size(), 3u);
    // Compared as text, so the order of the keys is part of the expectation: they come sorted by
    // name, as nlohmann's json writes them.
    EXPECT_EQ(seen->bodies[0],
              R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{"tools":{}},)"
              R"("clientInfo":{"name":"quarn","version":"1.0.0"},"protocolVersion":"2024-11-05"}})");
    EXPECT_EQ(json::parse(seen->bodies[1])["method"], "notifications/initialized");
    EXPECT_EQ(json::parse(seen->bodies[2])["method"], "tools/list");
    const auto& first = seen->headers[0];
    EXPECT_EQ(quarn_http::header_value(first, "accept").value_or(""), "application/json");
    EXPECT_EQ(quarn_http::header_value(first, "x-key").value_or(""), "k");
    EXPECT_EQ(quarn_http::header_value(first, "user-agent").value_or(""), "quarn");
    EXPECT_EQ(quarn_http::header_value(first, "mcp-protocol-version").value_or(""), "2024-11-05");
    EXPECT_FALSE(quarn_http::header_value(first, "bad"));
    // The server hands out the session in its reply to this request, so the request itself cannot
    // carry one yet.
    EXPECT_FALSE(quarn_http::header_value(first, "mcp-session-id"));
    // Both sides are optionals. The value with a non-ASCII letter expects nullopt, meaning that
    // the header is absent and not sent empty.
    EXPECT_EQ(quarn_http::header_value(seen->headers[2], "mcp-session-id"), c.taken);
  }
}

// Probes the real endpoint, once without the token and once with it, so that the two sides are
// known to agree on the protocol.
TEST(McpProbe, OurOwnEndpointListsNewPage) {
  Rig rig;
  const std::string token(64, 'f');
  auto listener = quarn_http::bind_loopback_listener(rig.runtime().io().get_executor(), 0);
  ASSERT_TRUE(listener);
  const auto port = listener->port;
  auto shared = std::make_shared<quarn_http::LoopbackListener>(std::move(*listener));
  // run_mcp_server takes the listener by moving it out of the shared pointer, so the port had to
  // be read beforehand.
  rig.serve_with([shared, token](base::CancelToken stop) { return run_mcp_server(std::move(*shared), token, stop); });
  auto config = http_config(url_of(port, "/mcp"));
  const auto refused = probe(rig, config);
  // The word appears twice because the first is the name of the status and the second is the body
  // of the reply.
  EXPECT_EQ(refused["error"], "MCP 请求失败: HTTP 401 Unauthorized: Unauthorized");
  config.headers = {{"Authorization", "Bearer " + token}};
  const auto r = probe(rig, config);
  ASSERT_EQ(r["success"], true) << r.dump();
  ASSERT_EQ(r["tools"].size(), 1u);
  EXPECT_EQ(r["tools"][0]["name"], "new_page");
  // Both sides are compared as text. The expected schema goes through a dump and an ordered parse,
  // which keeps its keys in the order in which they are written out.
  EXPECT_EQ(r["tools"][0]["input_schema"].dump(), ordered_json::parse(new_page_tool()["inputSchema"].dump()).dump());
}

TEST(McpProbe, ASilentServerRunsIntoTheDeadline) {
  Rig rig;
  // Accepts connections (the kernel's backlog does) and never reads or answers.
  boost::asio::ip::tcp::acceptor silent(rig.runtime().io(), {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = silent.local_endpoint().port();
  // Both types have to be bound by the deadline, with the same message.
  for (const char* type : {"http", "sse"}) {
    auto config = http_config(url_of(port, "/mcp"));
    config.server_type = type;
    const auto start = std::chrono::steady_clock::now();
    const auto r = probe(rig, config, std::chrono::milliseconds(300));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r["error"], "检测超时") << type;
    // The reported time cannot be shorter than the 300 ms deadline if the probe really waited for
    // it. The upper bound on the next line is wide, so a slow machine does not fail the test.
    EXPECT_GE(r["response_time"].get<std::uint64_t>(), 300u);
    EXPECT_LT(took, std::chrono::seconds(10));
  }
}

TEST(McpProbe, ARefusedConnectionIsAFailureOfTheRequest) {
  Rig rig;
  std::uint16_t gone = 0;
  {
    // The listener closes at the end of the block, which leaves a port that nobody listens on.
    auto l = quarn_http::bind_loopback_listener(rig.runtime().io().get_executor(), 0);
    gone = l->port;
  }
  const auto r = probe(rig, http_config(url_of(gone, "/mcp")));
  EXPECT_EQ(r["success"], false);
  // Just the prefix is checked because the rest describes the connection error. The prefix is
  // enough to tell this case from the deadline's message.
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("MCP 请求失败: ")) << r.dump();
}

}  // namespace
}  // namespace quarn::servers
