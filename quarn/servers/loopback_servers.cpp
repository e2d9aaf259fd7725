/*
 * Runs the MCP endpoint and the preview server as two independent coroutines on the application's
 * runtime, and answers where the endpoint is. Both share one LoopbackServers state:
 * start_loopback_servers fills in its token before anything else can see it, and each server
 * publishes its port there once it has a listener and sets it back to 0 when serving ends. The two
 * query functions read the endpoint's port to tell whether it is listening.
 */
#include "quarn/servers/loopback_servers.h"

#include <fmt/format.h>
#include <sodium.h>

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/servers/mcp_endpoint.h"
#include "quarn/servers/port_manager.h"
#include "quarn/servers/preview_server.h"

namespace quarn::servers {

namespace asio = boost::asio;
namespace log = framework::log;

namespace {

constexpr std::string_view kLibTarget = "tarvel_lib";

// The listener of `name`; the application handle is let go with the store, so that a server that
// runs until the end never keeps the application alive.
base::Result<quarn_http::LoopbackListener> listener_of(std::shared_ptr<framework::App>& app,
                                                       const asio::any_io_executor& executor, std::string_view name) {
  // Gives up the caller's handle, so callers must not use app after this call.
  auto store = app_port_store(std::move(app));
  return resolve_listener(executor, *store, name);
}

asio::awaitable<void> start_mcp_server(std::shared_ptr<framework::App> app, std::shared_ptr<LoopbackServers> state) {
  auto executor = co_await asio::this_coro::executor;
  auto listener = listener_of(app, executor, kMcpPortName);
  if (!listener) {
    log::error(kMcpServerTarget, "[McpServer] Failed to get port: {}", listener.error().message);
    co_return;
  }
  const std::uint16_t port = listener->port;
  log::info(kMcpServerTarget, "[McpServer] Starting MCP HTTP server on port {}", port);
  log::info(kMcpServerTarget, "[McpServer] MCP Server listening on http://127.0.0.1:{}/mcp", port);
  // The listener already exists here, so a reader that sees a port other than 0 has one that was
  // really obtained. The reset below makes get_builtin_mcp_server return nothing again after
  // serving ends.
  state->mcp_port.store(port);
  auto serving = run_mcp_server(std::move(*listener), state->token, state->shutdown);
  (void)co_await std::move(serving);
  state->mcp_port.store(0);
}

asio::awaitable<void> start_preview_server(std::shared_ptr<framework::App> app,
                                           std::shared_ptr<LoopbackServers> state) {
  // Taken before listener_of gives app away; taken afterwards it could no longer be relied on to
  // refer to the application. The weak handle lets emit reach the application without keeping it
  // alive.
  std::weak_ptr<framework::App> weak = app;
  auto executor = co_await asio::this_coro::executor;
  auto listener = listener_of(app, executor, kPreviewPortName);
  if (!listener) {
    log::error(kLibTarget, "[INIT] ❌ Failed to start Preview Server: {}", listener.error().message);
    co_return;
  }
  const std::uint16_t port = listener->port;
  log::info(kPreviewTarget, "[PreviewServer] Starting server on http://127.0.0.1:{}", port);
  log::info(kLibTarget, "[INIT] ✅ Preview Server started on http://127.0.0.1:{}", port);
  state->preview_port.store(port);
  PreviewServerContext context;
  context.token = state->token;
  context.emit = [weak](const std::string& url) -> base::Status {
    auto strong = weak.lock();
    if (!strong) return base::fail("the application has ended");
    return strong->emit("open-browser-url", url);
  };
  auto serving = run_preview_server(std::move(*listener), std::move(context), state->shutdown);
  (void)co_await std::move(serving);
  state->preview_port.store(0);
}

}  // namespace

// Needs a successful sodium_init first. Each byte is padded to two digits, so 10 becomes "0a" and
// 32 bytes always give 64 characters. The raw bytes are wiped with sodium_memzero, which is not
// optimised away as a plain memset might be.
std::string make_loopback_token() {
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  sodium_memzero(bytes.data(), bytes.size());
  return hex;
}

void start_loopback_servers(framework::App& app) {
  // sodium_init returns 1 when the library was already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) {
    log::error(kLibTarget, "[INIT] The loopback servers need libsodium, which did not start");
    return;
  }
  auto state = std::make_shared<LoopbackServers>();
  state->token = make_loopback_token();
  app.manage(state);
  auto& io = app.runtime().io();
  asio::co_spawn(io, start_mcp_server(app.handle(), state), asio::detached);
  asio::co_spawn(io, start_preview_server(app.handle(), state), asio::detached);
}

asio::awaitable<std::uint16_t> get_mcp_server_port(std::shared_ptr<framework::App> app) {
  if (auto state = app->try_state<LoopbackServers>()) {
    if (const auto port = state->mcp_port.load(); port != 0) co_return port;
  }
  auto store = app_port_store(app);
  co_return load_stored_port(*store, kMcpPortName, kMcpFallbackPort);
}

asio::awaitable<std::optional<nlohmann::json>> get_builtin_mcp_server(std::shared_ptr<framework::App> app) {
  auto state = app->try_state<LoopbackServers>();
  if (!state) co_return std::nullopt;
  // Read once, so that the test for 0 and the URL use the same value even if the server stops in
  // between.
  const auto port = state->mcp_port.load();
  if (port == 0) co_return std::nullopt;
  co_return nlohmann::json{
      {"type", "http"},
      {"name", kMcpServerName},
      {"url", fmt::format("http://127.0.0.1:{}/mcp", port)},
      {"headers", nlohmann::json::array({{{"name", "Authorization"}, {"value", "Bearer " + state->token}}})},
  };
}

}  // namespace quarn::servers
