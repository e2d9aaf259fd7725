/*
 * Passes a model proxy's events on to the hub as extension notifications, one at a time. Each
 * event is received, turned into its wire form, serialised and sent, and the next is taken only
 * after the hub has answered or dropped the message, which keeps the events in order. Forwarding
 * ends when the event channel ends or the hub can no longer be reached.
 */
#include "quarn-server/proxy_forwarder.h"

#include <string>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "acp-ext/meta.h"
#include "base/json_record.h"
#include "base/oneshot.h"
#include "model-proxy/model_proxy.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace asio = boost::asio;

namespace {

// Accepts tab and the bytes 0x20 to 0x7E. One other byte, such as a line break, DEL (0x7F) or part
// of a non-ASCII UTF-8 character, refuses the whole value; an empty value passes.
bool sendable_header_value(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// A header with a refused value keeps its name and place but gets an empty value, so the receiver
// still sees that it was there.
acp_ext::HeaderPairs header_pairs(const model_proxy::HeaderList& headers) {
  acp_ext::HeaderPairs out;
  out.reserve(headers.size());
  for (const auto& [name, value] : headers) out.emplace_back(name, sendable_header_value(value) ? value : std::string());
  return out;
}

std::optional<std::string> error_text(const std::optional<model_proxy::ProxyError>& error) {
  if (!error) return std::nullopt;
  return model_proxy::proxy_error_fmt(*error);
}

// Serves both request kinds, whose fields have the same names. Only these five are copied;
// whatever else the event holds stays behind.
template <class Out, class In>
Out request_record(const In& e) {
  Out out;
  out.id = e.id;
  out.path = e.path;
  out.method = e.method;
  out.headers = header_pairs(e.headers);
  out.error = error_text(e.error);
  return out;
}

template <class Out, class In>
Out response_record(const In& e) {
  Out out;
  out.id = e.id;
  out.status = e.status;
  out.headers = header_pairs(e.headers);
  out.error = error_text(e.error);
  return out;
}

}  // namespace

// The visitor has one overload for each event kind, so a new kind in the variant does not compile
// until it is handled here.
acp_ext::ModelProxyEvent notification_event(const model_proxy::ModelProxyEvent& event) {
  struct Visitor {
    acp_ext::ModelProxyEvent operator()(const model_proxy::RequestEvent& e) const {
      return request_record<acp_ext::ProxyRequestEvent>(e);
    }
    acp_ext::ModelProxyEvent operator()(const model_proxy::UpstreamRequestEvent& e) const {
      return request_record<acp_ext::ProxyUpstreamRequestEvent>(e);
    }
    acp_ext::ModelProxyEvent operator()(const model_proxy::UpstreamResponseEvent& e) const {
      return response_record<acp_ext::ProxyUpstreamResponseEvent>(e);
    }
    acp_ext::ModelProxyEvent operator()(const model_proxy::ResponseEvent& e) const {
      return response_record<acp_ext::ProxyResponseEvent>(e);
    }
  };
  return std::visit(Visitor{}, event);
}

// An awaitable starts lazily, so the subscription is made when this coroutine first runs, not when
// it is called. Were the proxy pointer kept in the frame, the forwarder would hold open the very
// channel whose end it waits for.
asio::awaitable<void> forward_model_proxy_events(acp_ext::AgentInstanceId instance_id,
                                                 std::shared_ptr<model_proxy::ModelProxy> proxy,
                                                 AgentMessageSender hub) {
  auto events = model_proxy::model_proxy_subscribe(*proxy);
  proxy.reset();  // from here on only the proxy's own holders keep its channel open
  auto forwarding = forward_proxy_events(std::move(instance_id), std::move(events), std::move(hub));
  co_await std::move(forwarding);
}

asio::awaitable<void> forward_proxy_events(acp_ext::AgentInstanceId instance_id,
                                           model_proxy::ModelProxyEventReceiver events, AgentMessageSender hub) {
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each awaitable in a statement of its own: g++ 12 destroys temporaries of a co_await twice.
    auto receiving = model_proxy::next_proxy_event(events);
    auto next = co_await std::move(receiving);
    // A failed receive and an empty optional are treated alike: both end the loop.
    if (!next || !*next) break;  // the channel has ended
    // Serialised to a string here because the event is released on the next line, before the waits
    // on the hub.
    std::string params = acp_ext::model_proxy_event_params(acp_ext::ModelProxyEventNotification{
        .event = notification_event(**next), .meta = acp_ext::meta_with_agent_instance_id(instance_id)});
    next = base::Result<std::optional<model_proxy::ModelProxyEvent>>();  // the event and its config snapshot go now
    // The message carries the reply half to the hub, while this coroutine keeps the other half to
    // wait on.
    auto [reply, answer] = base::OneShot<base::Status>::create(ex);
    AgentMessage message{AgentMessage::ExtNotification{
        .method = std::string(acp_ext::kModelProxyEventMethod),
        .params = base::json::RawJson{std::move(params)},
        .reply = std::move(reply),
    }};
    auto sending = hub.send(std::move(message));
    auto sent = co_await std::move(sending);
    if (!sent) break;  // the hub's loop has gone: nothing can reach the desktop program any more
    // A failed send to the desktop program, or a message the hub dropped unanswered, is not
    // retried; the next event goes as usual.
    auto answering = answer.receive();
    (void)co_await std::move(answering);
  }
  SPDLOG_LOGGER_DEBUG(target_logger("quarn_server"), "Model proxy event forwarder ended (agent-instance-id={})",
                      instance_id);
}

}  // namespace quarn_server
