// The ports of the two loopback servers (the built-in MCP endpoint and the preview server), kept
// stable across runs in the key-value store "port-config.dat", under "port_<name>".
//
// A server's listener is bound once and kept: the port stored on an earlier run is bound when it
// is free, else the operating system picks one, which is then stored. There is no probe that
// closes the socket again before the server binds it, so no other program can take the port in
// between.
//
// `PortCache` holds the preview server's port for the MCP endpoint's `new_page` tool. Only the
// preview server writes it, once its listener is bound.
//
// Thread safety: every function may be called from any thread; the store serialises its own
// reads and writes; PortCache is two relaxed atomics, the last write wins.
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "base/error.h"
#include "http/server.h"

namespace framework {
class App;
}

namespace quarn::servers {

inline constexpr std::string_view kPortStoreFile = "port-config.dat";
inline constexpr std::string_view kMcpPortName = "mcp-server";
inline constexpr std::string_view kPreviewPortName = "preview-server";
inline constexpr std::uint16_t kMcpFallbackPort = 8765;
inline constexpr std::uint16_t kPreviewFallbackPort = 23456;
inline constexpr std::string_view kPortManagerTarget = "tarvel_lib::port_manager";

// Where the ports are remembered. The program's is the key-value store; tests give their own.
class PortStore {
 public:
  virtual ~PortStore() = default;
  virtual base::Result<std::optional<nlohmann::json>> read(std::string_view key) = 0;
  // Sets the key and saves at once.
  virtual base::Status write(std::string_view key, const nlohmann::json& value) = 0;
};

// The store "port-config.dat" of the application's key-value store plugin.
std::unique_ptr<PortStore> app_port_store(std::shared_ptr<framework::App> app);

// The port stored under `name`, or `fallback` when the store cannot be read or holds no
// non-negative integer of at most 65535 there. Never fails.
std::uint16_t load_stored_port(PortStore& store, std::string_view name, std::uint16_t fallback);

// A listener on 127.0.0.1 for the server `name`: at its stored port while that can be bound, else
// at a port of the operating system's choice, which is stored (a failed save is logged and the
// port still used). Fails only when no port can be bound at all.
base::Result<quarn_http::LoopbackListener> resolve_listener(const boost::asio::any_io_executor& executor,
                                                            PortStore& store, std::string_view name);

struct PortCache {
  std::atomic<std::uint16_t> preview{kPreviewFallbackPort};
  // Set with the port by the preview server once it listens.
  std::atomic<bool> recorded{false};
};

// The process-wide cache, created on first use.
PortCache& port_cache();
// Records the preview server's port; logs "[PortCache] Preview port cached: <port>".
void set_preview_port(std::uint16_t port);
// The preview server's port, once it has recorded one.
std::optional<std::uint16_t> recorded_preview_port();

}  // namespace quarn::servers
