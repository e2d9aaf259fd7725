/*
 * Compares the params text built for agent instance updates and model proxy events with exact
 * strings. Member order, escaping and the choice between writing null and omitting a member are
 * therefore all fixed by these cases.
 */
#include "acp-ext/notifications.h"

#include <gtest/gtest.h>

namespace acp_ext {
namespace {

TEST(AgentInstanceUpdateParams, ExactCompactText) {
  struct Case {
    // An exit without a code is still written, as "exitCode":null, so the member is present in
    // every case.
    std::optional<std::int32_t> code;
    const char* expected;
  } cases[] = {
      {0, R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit","exitCode":0}})"},
      {std::nullopt,
       R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit","exitCode":null}})"},
      {-9, R"({"agentInstanceId":"i1","update":{"agentInstanceUpdate":"exit","exitCode":-9}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_instance_update_params({AgentInstanceId("i1"), AgentInstanceExit{c.code}, {}}),
              c.expected);
  }
}

TEST(ModelProxyEventParams, MemberOrderPerKind) {
  ProxyRequestEvent request;
  // The largest unsigned 64-bit value must come out digit for digit; passing through a double
  // would round it.
  request.id = 18446744073709551615ull;
  request.path = "/anthropic/v1/messages";
  request.method = "POST";
  // The repeated name must survive, in order, which is why headers are written as pairs and not as
  // an object.
  request.headers = {{"x-a", "1"}, {"x-a", "2"}};
  EXPECT_EQ(model_proxy_event_params({request, nlohmann::json{{"quarn/agentInstanceId", "i1"}}}),
            R"({"event":{"type":"request","id":18446744073709551615,"path":"/anthropic/v1/messages",)"
            R"("method":"POST","headers":[["x-a","1"],["x-a","2"]],"error":null},)"
            R"("_meta":{"quarn/agentInstanceId":"i1"}})");

  ProxyUpstreamResponseEvent response;
  response.id = 3;
  response.status = 502;
  // Covers the escaping rules: the quotes, the newline and the control byte 0x01 are escaped,
  // while the slash and the two UTF-8 bytes of é pass unchanged.
  response.error = "upstream \"down\"\n/\xc3\xa9\x01";
  EXPECT_EQ(model_proxy_event_params({response, std::nullopt}),
            "{\"event\":{\"type\":\"upstream_response\",\"id\":3,\"status\":502,\"headers\":[],"
            "\"error\":\"upstream \\\"down\\\"\\n/\xc3\xa9\\u0001\"}}");
}

}  // namespace
}  // namespace acp_ext
