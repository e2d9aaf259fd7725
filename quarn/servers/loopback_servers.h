// The desktop program's two loopback servers as one unit: the per-run secret they require, their
// start at application set-up, and the commands that tell the web UI where they are.
//
//   start_loopback_servers(app)     at set-up: binds and serves the MCP endpoint and the preview
//                                   server on the shared runtime (each logs and gives up alone)
//   get_mcp_server_port {}          the port the endpoint listens on; the stored port, else 8765,
//                                   while it does not listen
//   get_builtin_mcp_server {}       the endpoint's entry for an agent's MCP list, with the
//                                   Authorization header holding the run's secret; null while the
//                                   endpoint does not listen
//
// The secret is 32 random bytes in hex, made once per run; it is never logged.
//
// Thread safety: the state is made before the servers start and then only read, apart from the
// ports, which are atomics.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancel_token.h"
#include "base/error.h"

namespace framework {
class App;
}

namespace quarn::servers {

struct LoopbackServers {
  std::string token;
  std::atomic<std::uint16_t> mcp_port{0};      // 0 until the endpoint listens
  std::atomic<std::uint16_t> preview_port{0};  // 0 until the preview server listens
  base::CancelToken shutdown;
};

// A fresh secret: 64 lower-case hexadecimal characters.
std::string make_loopback_token();

// Makes the state (managed by the application) and starts both servers.
void start_loopback_servers(framework::App& app);

boost::asio::awaitable<std::uint16_t> get_mcp_server_port(std::shared_ptr<framework::App> app);

boost::asio::awaitable<std::optional<nlohmann::json>> get_builtin_mcp_server(std::shared_ptr<framework::App> app);

}  // namespace quarn::servers
