// Handlers of three groups of quarn/ extension methods that need no agent session files: the
// modes a session last reported ("quarn/get_session_modes"), the model proxy's upstream
// ("quarn/set_proxy_model") and the two session methods passed on unchanged to the child agent
// that serves the session ("quarn/session/revertToMessage", "quarn/session/updateMcpServers").
// Each reads its params in its method's own form and answers a parse failure with that method's
// error (-32603 or -32602 with a fixed text); ext_dispatch.cpp routes to them.
//
// Thread safety: called on the hub thread; they reach shared state only through ServerState.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json_record.h"
#include "quarn-server/state.h"

namespace quarn_server {

base::Result<base::json::RawJson> get_session_modes(const ServerState& state, const base::json::RawJson& params);

// An instance has no model proxy yet, so a well-formed request ends at the instance checks.
base::Result<base::json::RawJson> set_proxy_model(const ServerState& state, const base::json::RawJson& params);

// `name` is "quarn/session/revertToMessage" or "quarn/session/updateMcpServers"; the request
// reaches the child exactly as received, and its reply comes back unchanged.
boost::asio::awaitable<base::Result<base::json::RawJson>> forward_session_method(ServerState state, std::string name,
                                                                                base::json::RawJson params);

}  // namespace quarn_server
