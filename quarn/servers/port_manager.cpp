/*
 * Decides which loopback port a server listens on and remembers it between runs. resolve_listener
 * asks load_stored_port for the earlier port, tries to bind it, and otherwise binds one the system
 * picks and writes that back through the PortStore. AppPortStore is the PortStore that forwards to
 * the application's store plugin. Apart from this, a process-wide PortCache carries the preview
 * server's port from set_preview_port to recorded_preview_port, which yields nothing until a port
 * has been set.
 */
#include "quarn/servers/port_manager.h"

#include <fmt/format.h>

#include <string>

#include "quarn/framework/app.h"
#include "quarn/framework/log.h"
#include "quarn/framework/plugins/store_plugin.h"

namespace quarn::servers {

namespace log = framework::log;

namespace {

// Reading and writing both build the key here, so they agree: "mcp-server" is kept under
// "port_mcp-server".
std::string key_of(std::string_view name) { return fmt::format("port_{}", name); }

// Shares ownership of the App, so the store can outlive the caller's own pointer. The plugin is
// looked up on each call, and its absence is an error result, not a crash.
class AppPortStore final : public PortStore {
 public:
  explicit AppPortStore(std::shared_ptr<framework::App> app) : app_(std::move(app)) {}

  base::Result<std::optional<nlohmann::json>> read(std::string_view key) override {
    auto* plugin = app_->plugin<framework::StorePlugin>();
    if (!plugin) return base::fail("the key-value store plugin is not registered");
    return plugin->read_entry(*app_, kPortStoreFile, key);
  }

  base::Status write(std::string_view key, const nlohmann::json& value) override {
    auto* plugin = app_->plugin<framework::StorePlugin>();
    if (!plugin) return base::fail("Failed to get store: the key-value store plugin is not registered");
    if (auto s = plugin->write_entry(*app_, kPortStoreFile, key, value); !s)
      return base::fail(fmt::format("Failed to save port config: {}", s.error().message));
    return {};
  }

 private:
  std::shared_ptr<framework::App> app_;
};

}  // namespace

std::unique_ptr<PortStore> app_port_store(std::shared_ptr<framework::App> app) {
  return std::make_unique<AppPortStore>(std::move(app));
}

std::uint16_t load_stored_port(PortStore& store, std::string_view name, std::uint16_t fallback) {
  // Two layers: a failed result means the store could not be read, while a good result holding an
  // empty optional means the key is absent. Both end in the fallback, but only the first is logged
  // as a warning.
  auto value = store.read(key_of(name));
  if (!value) {
    log::warn(kPortManagerTarget, "[PortManager] Failed to read port from store for {}: {}, using default {}", name,
              value.error().message, fallback);
    return fallback;
  }
  // A stored integer above 65535 was never written by us; it counts as no stored port.
  const bool is_port = *value && (*value)->is_number_integer() && (*value)->get<std::int64_t>() >= 0 &&
                       (*value)->get<std::int64_t>() <= 65535;
  // The type test comes before the numeric ones, so a string such as "3000" or a fraction is
  // turned down without being converted. -1 and 70000 fail the range and give the fallback; 0
  // passes and is returned as 0.
  if (is_port) {
    const auto port = static_cast<std::uint16_t>((*value)->get<std::int64_t>());
    log::info(kPortManagerTarget, "[PortManager] Loaded port {} for {} from store", port, name);
    return port;
  }
  log::info(kPortManagerTarget, "[PortManager] No stored port for {}, using default {}", name, fallback);
  return fallback;
}

base::Result<quarn_http::LoopbackListener> resolve_listener(const boost::asio::any_io_executor& executor,
                                                            PortStore& store, std::string_view name) {
  // Zero serves as "nothing stored", since binding port 0 means letting the system choose. A
  // stored 0 therefore takes the same path as a missing entry.
  const std::uint16_t stored = load_stored_port(store, name, 0);
  if (stored != 0) {
    auto listener = quarn_http::bind_loopback_listener(executor, stored);
    if (listener) {
      log::info(kPortManagerTarget, "[PortManager] Using configured port {} for {}", stored, name);
      return listener;
    }
    log::warn(kPortManagerTarget, "[PortManager] Configured port {} for {} is not available, using system allocation",
              stored, name);
  }
  // Reached with no stored port or with one that could not be bound. In the second case the write
  // below replaces the old number, so the next run tries the new port first.
  auto listener = quarn_http::bind_loopback_listener(executor, 0);
  if (!listener) return base::fail(fmt::format("Failed to bind to system-allocated port: {}", listener.error().message));
  // The number the system actually assigned, not the 0 that was asked for; this is what has to be
  // stored.
  const std::uint16_t port = listener->port;
  log::info(kPortManagerTarget, "[PortManager] System allocated port: {}", port);
  if (auto s = store.write(key_of(name), port); s) {
    log::info(kPortManagerTarget, "[PortManager] Port config written to store: {} = {}", key_of(name), port);
  } else {
    log::warn(kPortManagerTarget, "[PortManager] Failed to save system-allocated port {} for {}: {}", port, name,
              s.error().message);
  }
  return listener;
}

PortCache& port_cache() {
  static PortCache cache;  // initialised once, also when several threads come first together
  return cache;
}

void set_preview_port(std::uint16_t port) {
  // The port is stored before the flag, and the flag with release order. A reader that sees
  // `recorded` true through its acquire load therefore also sees this port or a later one;
  // swapping the two stores could let it read the default 23456.
  port_cache().preview.store(port, std::memory_order_relaxed);
  port_cache().recorded.store(true, std::memory_order_release);
  log::info(kPortManagerTarget, "[PortCache] Preview port cached: {}", port);
}

std::optional<std::uint16_t> recorded_preview_port() {
  // Without this check a caller would get the cache's initial port, which no server may be
  // listening on.
  if (!port_cache().recorded.load(std::memory_order_acquire)) return std::nullopt;
  return port_cache().preview.load(std::memory_order_relaxed);
}

}  // namespace quarn::servers
