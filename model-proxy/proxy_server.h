// The HTTP side of one proxy's server run: the state every request of the run shares, and the
// accept loop that hands each request to the request handling (translate.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancel_token.h"
#include "base/error.h"
#include "model-proxy/model_proxy.h"
#include "model-proxy/proxy_types.h"

namespace quarn_http {
class HttpClient;
}

namespace model_proxy {

// What every request of one server run receives. Built when the server starts, so request ids
// count from 0 for each run.
struct ProxyServerState {
  std::function<std::shared_ptr<const ProxyConfig>()> config;  // a snapshot of the config cell
  std::shared_ptr<std::atomic<std::uint64_t>> next_request_id = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<quarn_http::HttpClient> http_client;
  ModelProxyEventSender events;
  ProxyLimits limits;
  std::string secret;
  base::CancelToken shutdown;
};

// Serves `listener` until `state.shutdown` is cancelled, then stops accepting, closes the
// listener, lets open calls finish for up to the shutdown deadline and aborts the rest.
boost::asio::awaitable<base::Status> serve_proxy_connections(ModelProxyListener listener, ProxyServerState state);

}  // namespace model_proxy
