#include "model-proxy/proxy_server.h"

namespace model_proxy {

boost::asio::awaitable<base::Status> serve_proxy_connections(ModelProxyListener listener, ProxyServerState state) {
  (void)listener;
  (void)state;
  co_return base::fail("not served yet");
}

}  // namespace model_proxy
