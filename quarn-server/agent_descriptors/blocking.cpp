#include "quarn-server/agent_descriptors/blocking.h"

namespace quarn_server {

boost::asio::thread_pool& blocking_pool() {
  // Installs and release queries are rare and short-lived; a few threads are plenty.
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace quarn_server
