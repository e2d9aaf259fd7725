// The model proxy's event forwarder: every traffic event of one instance's proxy goes to the
// desktop program as the extension notification "_quarn/model_proxy_event", tagged with the
// instance id in `_meta`.
//
// The forwarder subscribes when it first runs and lets go of the proxy handle at once, so it never
// keeps the event channel open itself. Events go one at a time, in the order published: the next
// is received only after the hub's message loop has answered for the previous one (an error
// answer is ignored). A forwarder slowed down by the hub loses the oldest events beyond the
// channel's 64 on its own, without a word, and goes on with the oldest still held. It ends when
// the channel ends (the proxy's server has stopped and every handle is gone) or when the hub's
// message channel is closed, since nothing could be delivered any more.
//
// Thread safety: the task runs on the shared multi-threaded runtime; it owns its receiver and
// holds no lock.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "acp-ext/notifications.h"
#include "acp-ext/shared_id.h"
#include "model-proxy/model_proxy.h"
#include "model-proxy/proxy_types.h"
#include "quarn-server/agent_message.h"

namespace quarn_server {

// The notification's record of one event: the kind, id, path and method of the two request kinds,
// the status of the two response kinds, the header pairs in order (a value with a byte outside
// tab and 0x20-0x7E is sent as the empty text) and the error's display text. The configuration
// snapshot stays behind: the desktop program learns neither the upstream's address nor its
// dialect from it.
acp_ext::ModelProxyEvent notification_event(const model_proxy::ModelProxyEvent& event);

boost::asio::awaitable<void> forward_model_proxy_events(acp_ext::AgentInstanceId instance_id,
                                                        std::shared_ptr<model_proxy::ModelProxy> proxy,
                                                        AgentMessageSender hub);

// The forwarding itself, from a receiver subscribed already.
boost::asio::awaitable<void> forward_proxy_events(acp_ext::AgentInstanceId instance_id,
                                                  model_proxy::ModelProxyEventReceiver events, AgentMessageSender hub);

}  // namespace quarn_server
