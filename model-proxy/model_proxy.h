// The model proxy of one Claude Code agent instance: a loopback HTTP server that passes the
// agent's Anthropic Messages calls through to an Anthropic-compatible upstream, or translates them
// for an OpenAI-compatible one, under settings that the web UI replaces while it runs.
//
// Life of a proxy, as the sidecar's spawn drives it:
//   auto proxy = model_proxy_new(initial_config, proxy_limits_from_env());
//   auto listener = bind_model_proxy_listener(runtime_executor);     // 127.0.0.1:<os port>
//   env["ANTHROPIC_BASE_URL"] = model_proxy_base_url(listener->port, model_proxy_secret(*proxy));
//   co_spawn(runtime, run_model_proxy_server(std::move(*listener), instance_id, proxy), detached);
//   co_spawn(runtime, log_proxy_events(model_proxy_subscribe(*proxy)), detached);
//   ... the event forwarder subscribes on its own ...
//   model_proxy_shutdown(*proxy);   // once the agent process has exited
//
// Access: the base URL the agent gets holds a random secret (16 bytes from libsodium's CSPRNG, as
// 32 lower-case hex digits) in its path, "http://127.0.0.1:<port>/<secret>/anthropic"; a request
// whose path does not start with "/<secret>" (compared in constant time) gets the proxy's 404. The
// server also refuses a Host header other than its own "127.0.0.1:<port>" (or "localhost:<port>")
// and any request that carries an Origin header, with an Anthropic-shaped 403
// ("permission_error"), so no web page can reach it. Requests refused for the secret, the Host or
// the Origin take no request id and publish no event. Behind the secret the routes are
// "/anthropic/v1/messages" and "/openai/v1/chat/completions".
//
// Thread safety: every operation on a ModelProxy may be called from any thread, concurrently. The
// config cell's lock is held only to copy or swap a shared pointer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/broadcast.h"
#include "base/cancel_token.h"
#include "base/error.h"
#include "model-proxy/proxy_types.h"

namespace model_proxy {

// Bounds of one proxy's server and upstream calls. Every field has a default that suits a long
// streamed call of a coding agent; proxy_limits_from_env() lets the sidecar's environment change
// them:
//   QUARN_MODEL_PROXY_CONNECT_TIMEOUT_MS     connect_timeout      (default 30000)
//   QUARN_MODEL_PROXY_READ_TIMEOUT_MS        read_idle_timeout    (default 600000; no upstream
//                                                                   byte for that long fails the call)
//   QUARN_MODEL_PROXY_MAX_REQUEST_BYTES      max_request_body     (default 64 MiB)
//   QUARN_MODEL_PROXY_MAX_UPSTREAM_BYTES     max_upstream_body    (default 256 MiB)
//   QUARN_MODEL_PROXY_SHUTDOWN_DEADLINE_MS   shutdown_deadline    (default 30000; after shutdown,
//                                                                   open calls get this long to finish)
// A value that is not a positive decimal integer is ignored (the default stays).
struct ProxyLimits {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds read_idle_timeout{600'000};
  std::size_t max_request_body = std::size_t{64} << 20;
  std::size_t max_upstream_body = std::size_t{256} << 20;
  std::chrono::milliseconds shutdown_deadline{30'000};
};

// Looks a variable up by name; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
ProxyLimits proxy_limits_from_env(const EnvLookup& lookup);
ProxyLimits proxy_limits_from_env();  // the process environment

// The traffic events of one proxy: a broadcast keeping 64 events per receiver.
inline constexpr std::size_t kProxyEventCapacity = 64;
using ModelProxyEventSender = base::Broadcast<ModelProxyEvent>::Sender;
using ModelProxyEventReceiver = base::Broadcast<ModelProxyEvent>::Receiver;

// The model a request goes upstream with: `models[requested]` when present, else `models["*"]`,
// else `model_override`; nullopt when none applies (the request's own model stays).
std::optional<std::string> model_for(const ProxyConfig& config, std::optional<std::string_view> requested);

// A URL text as it may appear in a message or log line: user information between "://" and the
// host ("user:password@") replaced by "***@", also when the text is no valid URL.
std::string redact_url_text(std::string_view text);

// The bound listener of one proxy.
struct ModelProxyListener {
  boost::asio::ip::tcp::acceptor acceptor;
  std::uint16_t port = 0;
};

class ModelProxy {
 public:
  // Use model_proxy_new.
  ModelProxy(ProxyConfig initial, ProxyLimits limits, std::string secret);
  ModelProxy(const ModelProxy&) = delete;
  ModelProxy& operator=(const ModelProxy&) = delete;

  // The config cell, shared with the running server.
  struct ConfigCell;

 private:
  friend std::shared_ptr<const ProxyConfig> model_proxy_config(const ModelProxy& proxy);
  friend void model_proxy_set_config(ModelProxy& proxy, ProxyConfig config);
  friend ModelProxyEventReceiver model_proxy_subscribe(const ModelProxy& proxy);
  friend void model_proxy_shutdown(const ModelProxy& proxy);
  friend const std::string& model_proxy_secret(const ModelProxy& proxy);
  friend const ProxyLimits& model_proxy_limits(const ModelProxy& proxy);
  friend boost::asio::awaitable<base::Status> serve_model_proxy(ModelProxyListener listener,
                                                                std::shared_ptr<ModelProxy> proxy);

  std::shared_ptr<ConfigCell> config_;
  base::CancelToken shutdown_token_;
  ModelProxyEventSender events_;
  ProxyLimits limits_;
  std::string secret_;
};

// A new proxy with `initial` in force, a fresh access secret, a new shutdown token and an event
// broadcast with no receiver yet (events published before the first subscribe reach nobody).
std::shared_ptr<ModelProxy> model_proxy_new(ProxyConfig initial, ProxyLimits limits = {});

// The config in force now; a call keeps the snapshot it took for its whole run.
std::shared_ptr<const ProxyConfig> model_proxy_config(const ModelProxy& proxy);
// Replaces the config whole; calls that start afterwards use it. Cannot fail.
void model_proxy_set_config(ModelProxy& proxy, ProxyConfig config);
// A receiver of every event published after this call.
ModelProxyEventReceiver model_proxy_subscribe(const ModelProxy& proxy);
// Ends the server gracefully: it stops accepting, closes the port and lets open calls finish for
// up to the shutdown deadline, then aborts them. Idempotent, from any thread, at any time (before
// the server has started it then stops at once when it starts).
void model_proxy_shutdown(const ModelProxy& proxy);
// The access secret of the base URL's path (32 lower-case hex digits).
const std::string& model_proxy_secret(const ModelProxy& proxy);
const ProxyLimits& model_proxy_limits(const ModelProxy& proxy);

// "Unknown provider: <lower-cased text>" unless the text is, ignoring the case of A-Z only,
// "openai", "anthropic" or "google". Nothing is trimmed.
base::Result<Provider> parse_provider(std::string_view text);

// The upstream a web UI may configure: an absolute http or https URL with a host (plain http to
// any host: model servers on the user's own network are reached so). Fails with the reason
// (callers report their own text, such as "invalid url '<url>'").
base::Result<boost::urls::url> parse_upstream_url(std::string_view text);

// The config a new proxy starts with: provider anthropic, rename_bash_tool on, and as upstream the
// base URL the agent would have used without the proxy: `agent_base_url` (the ANTHROPIC_BASE_URL
// of the agent's own environment) when given, which then also becomes the config's
// `agent_base_url` so that the agent's credentials keep going there; else Anthropic's public API.
// Fails when `agent_base_url` is not an absolute http(s) URL.
base::Result<ProxyConfig> initial_proxy_config(std::optional<std::string_view> agent_base_url);

// The URL text with any user name and password replaced by "***" ("https://***@host/..."); the
// form of a URL in every message and log line.
std::string redact_url(boost::urls::url_view url);

// Where the agent's own credentials (its x-api-key and authorization headers) may go: to
// Anthropic's public API, or to the config's `agent_base_url`. Any other upstream gets only the
// configured key, or none.
bool forwards_agent_credentials(const ProxyConfig& config);

// A listener on 127.0.0.1 with a port of the operating system's choice. Fails with
// "bind model proxy: <os error>".
base::Result<ModelProxyListener> bind_model_proxy_listener(const boost::asio::any_io_executor& executor);

// "http://127.0.0.1:<port>/<secret>/anthropic", the agent's ANTHROPIC_BASE_URL.
std::string model_proxy_base_url(std::uint16_t port, std::string_view secret);

// Serves HTTP on `listener` until model_proxy_shutdown; then drains as described there. Every
// request goes through the proxy's request handling. Run it on a multi-threaded runtime: each
// connection gets a strand of its own.
boost::asio::awaitable<base::Status> serve_model_proxy(ModelProxyListener listener, std::shared_ptr<ModelProxy> proxy);

// The server task of one agent instance (log target "quarn_server"): logs "Starting model proxy
// server (agent-instance-id=<id>)", serves, then logs "Model proxy server exited successfully
// (agent-instance-id=<id>)" or, at error level, "Model proxy server exited with an error
// (agent-instance-id=<id>): <error>", and lets go of the handle.
boost::asio::awaitable<void> run_model_proxy_server(ModelProxyListener listener, std::string agent_instance_id,
                                                    std::shared_ptr<ModelProxy> proxy);

// The next event of a receiver, skipping over the report of lost events; nullopt at the end of
// the channel. Fails only when the wait is cancelled.
boost::asio::awaitable<base::Result<std::optional<ModelProxyEvent>>> next_proxy_event(ModelProxyEventReceiver& receiver);

// The traffic logger task: one line per event under the target "model_proxy::subscription" (info
// level, error level for an event with an error), until the channel ends.
boost::asio::awaitable<void> log_proxy_events(ModelProxyEventReceiver receiver);

// The line the traffic logger writes for one event (without level or time).
std::string proxy_event_log_line(const ModelProxyEvent& event);

}  // namespace model_proxy
