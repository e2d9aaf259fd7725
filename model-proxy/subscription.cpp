#include "model-proxy/model_proxy.h"

namespace model_proxy {

boost::asio::awaitable<base::Result<std::optional<ModelProxyEvent>>> next_proxy_event(ModelProxyEventReceiver& receiver) {
  for (;;) {
    auto item = co_await receiver.receive();
    if (!item) co_return base::fail(std::move(item.error()));
    if (auto* event = std::get_if<ModelProxyEvent>(&*item)) co_return std::optional<ModelProxyEvent>(std::move(*event));
    if (std::holds_alternative<base::BroadcastClosed>(*item)) co_return std::optional<ModelProxyEvent>();
    // Lost events are not reported: go on with the oldest one still held.
  }
}

std::string proxy_event_log_line(const ModelProxyEvent& event) {
  (void)event;
  return {};
}

boost::asio::awaitable<void> log_proxy_events(ModelProxyEventReceiver receiver) {
  (void)receiver;
  co_return;
}

}  // namespace model_proxy
