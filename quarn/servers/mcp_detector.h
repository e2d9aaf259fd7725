// The connection test of a user-configured MCP server (`test_mcp_http_server`): an `initialize`
// request, then the initialized notification and `tools/list`, so that the tools the server
// offers are listed; the outcome and the time it took go back as an McpTestResult.
//
//   "http": POST to the url (streamable HTTP); a reply may be JSON or an event stream.
//   "sse":  GET on the url; a legacy SSE server names its message endpoint in an "endpoint" event,
//           the requests are POSTed there and the replies come on the stream. A url whose GET
//           does not open an event stream is probed as "http".
//
// A status outside 2xx, a "code" member other than 0 or 200, and a JSON-RPC error are failures.
// The whole test has a deadline (30 s; tests pass a shorter one). Request headers are never
// logged. Each test builds its own client and connections and drops them at its end.
//
// Thread safety: tests share nothing; any number may run at once.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"

namespace quarn::servers {

inline constexpr std::chrono::milliseconds kMcpTestDeadline{30'000};
inline constexpr std::string_view kMcpDetectorTarget = "tarvel_lib::mcp_detector";

struct McpProbeConfig {
  std::string server_type = "http";
  std::string url;
  std::string session_id = "default-session";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct McpToolInfo {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;  // null when the tool has none
};

// The probe's configuration from the command's "config" value; fails with "缺少 URL 配置" when it
// has no string "url".
base::Result<McpProbeConfig> read_probe_config(const nlohmann::json& config);

// The McpTestResult of one test: {"success", "error", "tools", "response_time"}.
boost::asio::awaitable<nlohmann::ordered_json> run_mcp_test(McpProbeConfig config,
                                                            std::chrono::milliseconds deadline = kMcpTestDeadline);

// The command.
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> test_mcp_http_server(nlohmann::json config);

// The message or "MCP 服务器返回错误 (code: <code as compact JSON>)".
std::string format_mcp_error(const std::optional<std::string>& message, const nlohmann::json& code);

// A tool of a tools list, or nothing when it has no string "name".
std::optional<McpToolInfo> mcp_tool_from_json(const nlohmann::json& value);

}  // namespace quarn::servers
