// The hub's session methods of the quarn/ extension: the modes a session's agent last reported,
// the agents' past sessions (listing, loading a Claude Code transcript, removing one), and the
// two requests passed on unchanged to the agent that serves a session.
//
// The readers of the agents' session files (sessions/) block while they walk folders and read
// files, so they run on the shared pool: the hub thread keeps serving meanwhile.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "base/json_record.h"

namespace quarn_server {

struct HubServices;

boost::asio::awaitable<base::Result<base::json::RawJson>> get_session_modes(HubServices& hub,
                                                                          const base::json::RawJson& params);
boost::asio::awaitable<base::Result<base::json::RawJson>> list_sessions_all(HubServices& hub,
                                                                          const base::json::RawJson& params);
boost::asio::awaitable<base::Result<base::json::RawJson>> list_sessions_for_project(HubServices& hub,
                                                                                  const base::json::RawJson& params);
boost::asio::awaitable<base::Result<base::json::RawJson>> claude_load_session_history(
    HubServices& hub, const base::json::RawJson& params);
boost::asio::awaitable<base::Result<base::json::RawJson>> remove_session(HubServices& hub,
                                                                       const base::json::RawJson& params);
// "quarn/session/revertToMessage" and "quarn/session/updateMcpServers": `name` and `params` go to
// the session's agent exactly as received; its reply comes back unchanged.
boost::asio::awaitable<base::Result<base::json::RawJson>> forward_session_method(HubServices& hub, std::string name,
                                                                               base::json::RawJson params);

}  // namespace quarn_server
