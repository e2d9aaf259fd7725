// Sign-in of one agent instance: "quarn/authenticate" passes the desktop program's choice of
// authentication method to the instance's child agent and, once the child accepts it, remembers
// the request for the instance; "quarn/set_authenticate_method" only remembers one. The session
// mode and model handlers sign in again with the remembered request when a child asks for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json_record.h"
#include "quarn-server/state.h"

namespace quarn_server {

// params: {"agentInstanceId": text, "methodId": text}. Replies {"ok": true}; fails with -32602
// "missing agentInstanceId" / "missing methodId", -32603 "agent instance {} not found", or the
// child's own error (nothing is remembered then).
boost::asio::awaitable<base::Result<base::json::RawJson>> authenticate_instance(ServerState state,
                                                                               base::json::RawJson params);

// params: SetAuthenticateMethodRequest. Stores its "request" for its "agentInstanceId", which
// need not name a running instance.
base::Result<base::json::RawJson> set_authenticate_method(ServerState state, const base::json::RawJson& params);

}  // namespace quarn_server
