/*
 * Turns the proxy's traffic events into log lines. log_proxy_events is the loop: it awaits
 * next_proxy_event, picks the level by error_of and takes the text from proxy_event_log_line, one
 * line per event. It owns its receiver and ends when the channel is closed or a receive fails.
 */
#include <fmt/format.h>

#include "http/client.h"
#include "model-proxy/model_proxy.h"
#include "model-proxy/proxy_log.h"

namespace model_proxy {

namespace {

std::string status_text(std::uint16_t status) {
  return fmt::format("{} {}", status, quarn_http::reason_phrase(status));
}

std::string with_error(std::string line, const std::optional<ProxyError>& error) {
  if (error) line += ": " + proxy_error_fmt(*error);
  return line;
}

// "<scheme>://<host> (<provider>)" of the call's upstream; no port, no user information.
std::string upstream_of(const std::shared_ptr<const ProxyConfig>& config) {
  if (!config) return "? (?)";
  return fmt::format("{}://{} ({})", config->base_url.scheme(), config->base_url.host(),
                     provider_name(config->provider));
}

// Returns a reference into the event, so it must not outlive it. The spelled-out return type keeps
// the lambda from copying the error, and each event type needs an error member for this to
// compile.
const std::optional<ProxyError>& error_of(const ModelProxyEvent& event) {
  return std::visit([](const auto& e) -> const std::optional<ProxyError>& { return e.error; }, event);
}

}  // namespace

boost::asio::awaitable<base::Result<std::optional<ModelProxyEvent>>> next_proxy_event(ModelProxyEventReceiver& receiver) {
  for (;;) {
    auto receiving = receiver.receive();
    auto item = co_await std::move(receiving);
    // A failed receive comes back as an error, a closed channel as an empty optional, so callers
    // can tell them apart.
    if (!item) co_return base::fail(std::move(item.error()));
    if (auto* event = std::get_if<ModelProxyEvent>(&*item)) co_return std::optional<ModelProxyEvent>(std::move(*event));
    if (std::holds_alternative<base::BroadcastClosed>(*item)) co_return std::optional<ModelProxyEvent>();
    // Lost events are not reported: go on with the oldest one still held.
  }
}

// For example, request 0 refused for its path gives "REQ(0) to ROUTER: HTTP POST /x: unknown
// endpoint"; without an error the line ends after the path.
std::string proxy_event_log_line(const ModelProxyEvent& event) {
  if (const auto* e = std::get_if<RequestEvent>(&event)) {
    return with_error(fmt::format("REQ({}) to ROUTER: HTTP {} {}", e->id, e->method, e->path), e->error);
  }
  if (const auto* e = std::get_if<ResponseEvent>(&event)) {
    return with_error(fmt::format("RES({}) from ROUTER: HTTP {}", e->id, status_text(e->status)), e->error);
  }
  if (const auto* e = std::get_if<UpstreamRequestEvent>(&event)) {
    return with_error(fmt::format("REQ({}) to {} HTTP {} {}", e->id, upstream_of(e->config), e->method, e->path),
                      e->error);
  }
  const auto& e = std::get<UpstreamResponseEvent>(event);
  return with_error(fmt::format("RES({}) from {} HTTP {}", e.id, upstream_of(e.config), status_text(e.status)),
                    e.error);
}

boost::asio::awaitable<void> log_proxy_events(ModelProxyEventReceiver receiver) {
  auto log = proxy_logger("model_proxy::subscription");
  for (;;) {
    auto waiting = next_proxy_event(receiver);
    auto next = co_await std::move(waiting);
    // The first test catches a failed receive, the second a closed channel; the order matters, as
    // *next may only be read on success.
    if (!next || !*next) co_return;
    const auto& event = **next;
    if (error_of(event)) {
      SPDLOG_LOGGER_ERROR(log, "{}", proxy_event_log_line(event));
    } else {
      SPDLOG_LOGGER_INFO(log, "{}", proxy_event_log_line(event));
    }
  }
}

}  // namespace model_proxy
