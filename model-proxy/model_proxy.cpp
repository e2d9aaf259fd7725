/*
 * Holds the state of one running proxy and the functions that act on it, along with the URL checks
 * that decide which upstream a config may name and which upstream may get the agent's credentials.
 * serve_model_proxy copies the event sender, limits, secret and shutdown token into the server's
 * state and shares the config cell with it, so model_proxy_set_config reaches a server that is
 * already running. Readers take a shared pointer to an immutable config and use it without the
 * lock. A listener has to be bound before the agent's base URL can be built, because the URL
 * contains its port.
 */
#include "model-proxy/model_proxy.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "model-proxy/proxy_log.h"
#include "model-proxy/proxy_server.h"

namespace model_proxy {

struct ModelProxy::ConfigCell {
  // Guards the pointer alone. The config behind it is const and is replaced rather than edited, so
  // a snapshot stays valid and unchanged after the lock is released.
  mutable std::shared_mutex mutex;
  std::shared_ptr<const ProxyConfig> current;
};

namespace {

std::string make_secret() {
  // sodium_init returns 1 when the library is already set up, so just a negative result counts as
  // failure and a second proxy in the same process passes.
  if (sodium_init() < 0) std::abort();  // no CSPRNG: nothing safe can be served
  unsigned char bytes[16];
  randombytes_buf(bytes, sizeof bytes);
  // Two digits per byte plus the terminating NUL that sodium_bin2hex writes: 33 chars for 16
  // bytes. The returned string takes the first 32 and leaves the NUL out.
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return std::string(hex, sizeof bytes * 2);
}

template <class T>
void read_positive(const EnvLookup& lookup, const char* name, T& out) {
  auto text = lookup(name);
  if (!text || text->empty()) return;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // from_chars stops at the first character that is no digit, so the end check is what rejects
  // "30s", where 30 was parsed. Leading blanks, a sign and values beyond 64 bits fail through ec.
  if (ec != std::errc() || end != text->data() + text->size() || value == 0) return;
  if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
    out = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(value));
  } else {
    out = static_cast<T>(value);
  }
}

base::Result<boost::urls::url> parse_http_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return base::fail(parsed.error().message());
  boost::urls::url url(*parsed);
  if (url.scheme_id() != boost::urls::scheme::http && url.scheme_id() != boost::urls::scheme::https) {
    return base::fail("only http and https upstreams are supported");
  }
  if (!url.has_authority() || url.host().empty()) return base::fail("the url has no host");
  return url;
}

// Scheme, host, port and path without its trailing "/", the parts that name one upstream.
std::string upstream_identity(const boost::urls::url_view& url) {
  // The path stays percent-encoded, so "/a%2Fb" and "/a/b" remain different upstreams.
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string host = url.host();
  for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  auto port = url.port_number();
  if (!url.has_port()) port = url.scheme_id() == boost::urls::scheme::https ? 443 : 80;
  return fmt::format("{}://{}:{}{}", url.scheme(), host, port, path);
}

}  // namespace

ProxyLimits proxy_limits_from_env(const EnvLookup& lookup) {
  ProxyLimits limits;
  read_positive(lookup, "QUARN_MODEL_PROXY_CONNECT_TIMEOUT_MS", limits.connect_timeout);
  read_positive(lookup, "QUARN_MODEL_PROXY_READ_TIMEOUT_MS", limits.read_idle_timeout);
  read_positive(lookup, "QUARN_MODEL_PROXY_MAX_REQUEST_BYTES", limits.max_request_body);
  read_positive(lookup, "QUARN_MODEL_PROXY_MAX_UPSTREAM_BYTES", limits.max_upstream_body);
  read_positive(lookup, "QUARN_MODEL_PROXY_SHUTDOWN_DEADLINE_MS", limits.shutdown_deadline);
  return limits;
}

ProxyLimits proxy_limits_from_env() {
  return proxy_limits_from_env([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    // Copied at once, because the environment's own storage may change with a later setenv.
    return std::string(value);
  });
}

ModelProxy::ModelProxy(ProxyConfig initial, ProxyLimits limits, std::string secret)
    : config_(std::make_shared<ConfigCell>()),
      events_(base::Broadcast<ModelProxyEvent>::create(kProxyEventCapacity)),
      limits_(limits),
      secret_(std::move(secret)) {
  // The cell starts with a null pointer and is filled before the constructor ends, so no reader
  // finds it empty.
  config_->current = std::make_shared<const ProxyConfig>(std::move(initial));
}

std::shared_ptr<ModelProxy> model_proxy_new(ProxyConfig initial, ProxyLimits limits) {
  return std::make_shared<ModelProxy>(std::move(initial), limits, make_secret());
}

std::shared_ptr<const ProxyConfig> model_proxy_config(const ModelProxy& proxy) {
  std::shared_lock lock(proxy.config_->mutex);
  // The pointer is copied while the lock is still held; otherwise a concurrent swap could drop the
  // config before this reader owns a share of it.
  return proxy.config_->current;
}

void model_proxy_set_config(ModelProxy& proxy, ProxyConfig config) {
  // Allocated before the lock is taken, which keeps readers from waiting on it and leaves the
  // current config in place if the allocation throws.
  auto next = std::make_shared<const ProxyConfig>(std::move(config));
  {
    std::unique_lock lock(proxy.config_->mutex);
    next.swap(proxy.config_->current);
  }
  // The old config goes here, outside the lock, unless a call or an event still holds it.
}

ModelProxyEventReceiver model_proxy_subscribe(const ModelProxy& proxy) { return proxy.events_.subscribe(); }

void model_proxy_shutdown(const ModelProxy& proxy) { proxy.shutdown_token_.cancel(); }

const std::string& model_proxy_secret(const ModelProxy& proxy) { return proxy.secret_; }

const ProxyLimits& model_proxy_limits(const ModelProxy& proxy) { return proxy.limits_; }

base::Result<Provider> parse_provider(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "openai") return Provider::openai;
  if (lower == "anthropic") return Provider::anthropic;
  if (lower == "google") return Provider::google;
  return base::fail("Unknown provider: " + lower);
}

base::Result<boost::urls::url> parse_upstream_url(std::string_view text) { return parse_http_url(text); }

base::Result<ProxyConfig> initial_proxy_config(std::optional<std::string_view> agent_base_url) {
  ProxyConfig config;
  if (agent_base_url) {
    auto url = parse_http_url(*agent_base_url);
    if (!url) return base::fail(std::move(url.error()));
    // Copy first, move second: the other order would copy from a moved-from URL. With both fields
    // equal, forwards_agent_credentials holds for the starting config.
    config.base_url = *url;
    config.agent_base_url = std::move(*url);
  }
  return config;
}

std::string redact_url(boost::urls::url_view url) {
  if (!url.has_userinfo()) return std::string(url.buffer());
  boost::urls::url copy(url);
  // "*" is legal in user information, so it stays unescaped. The edit needs an owning copy because
  // `url` is just a view.
  copy.set_encoded_userinfo("***");
  return std::string(copy.buffer());
}

std::optional<std::string> model_for(const ProxyConfig& config, std::optional<std::string_view> requested) {
  if (requested) {
    if (auto it = config.models.find(*requested); it != config.models.end()) return it->second;
  }
  // Also reached when the request names no model. A "*" entry hides model_override completely.
  if (auto it = config.models.find(std::string_view("*")); it != config.models.end()) return it->second;
  return config.model_override;
}

std::string redact_url_text(std::string_view text) {
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::string(text);
  const auto authority = scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", authority);
  const auto at = text.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(text);
  return std::string(text.substr(0, authority)) + "***" + std::string(text.substr(at));
}

bool forwards_agent_credentials(const ProxyConfig& config) {
  static const boost::urls::url anthropic{kDefaultAnthropicBaseUrl};
  // Comparing identities instead of texts ignores user information, query and a trailing "/",
  // while a different port or path makes another upstream.
  const auto target = upstream_identity(config.base_url);
  if (target == upstream_identity(anthropic)) return true;
  return config.agent_base_url && target == upstream_identity(*config.agent_base_url);
}

base::Result<ModelProxyListener> bind_model_proxy_listener(const boost::asio::any_io_executor& executor) {
  namespace ip = boost::asio::ip;
  ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  const ip::tcp::endpoint endpoint(ip::address_v4::loopback(), 0);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs just when the ones before it succeeded, so ec still holds the first failure
  // when it is reported.
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  ip::tcp::endpoint bound;
  if (!ec) bound = acceptor.local_endpoint(ec);
  if (ec) return base::fail("bind model proxy: " + ec.message());
  return ModelProxyListener{std::move(acceptor), bound.port()};
}

std::string model_proxy_base_url(std::uint16_t port, std::string_view secret) {
  return fmt::format("http://127.0.0.1:{}/{}/anthropic", port, secret);
}

boost::asio::awaitable<base::Status> serve_model_proxy(ModelProxyListener listener, std::shared_ptr<ModelProxy> proxy) {
  ProxyServerState state;
  // The callback owns the cell, not the proxy, and reads it anew on each call; this is how a
  // replaced config becomes visible to the server.
  state.config = [cell = proxy->config_] {
    std::shared_lock lock(cell->mutex);
    return cell->current;
  };
  state.events = proxy->events_;
  state.limits = proxy->limits_;
  state.secret = proxy->secret_;
  state.shutdown = proxy->shutdown_token_;
  auto served = serve_proxy_connections(std::move(listener), std::move(state));
  co_return co_await std::move(served);
}

boost::asio::awaitable<void> run_model_proxy_server(ModelProxyListener listener, std::string agent_instance_id,
                                                    std::shared_ptr<ModelProxy> proxy) {
  auto log = proxy_logger("quarn_server");
  SPDLOG_LOGGER_INFO(log, "Starting model proxy server (agent-instance-id={})", agent_instance_id);
  // agent_instance_id is not handed on, since the closing log lines still need it after the server
  // has ended.
  auto served = serve_model_proxy(std::move(listener), std::move(proxy));
  base::Status outcome = co_await std::move(served);
  if (outcome) {
    SPDLOG_LOGGER_INFO(log, "Model proxy server exited successfully (agent-instance-id={})", agent_instance_id);
  } else {
    SPDLOG_LOGGER_ERROR(log, "Model proxy server exited with an error (agent-instance-id={}): {}", agent_instance_id,
                        outcome.error().message);
  }
}

}  // namespace model_proxy
