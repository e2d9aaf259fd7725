// The web-UI commands of the tool-call-driven watcher: start, stop and count a session's watch,
// the combined start of a session's change tracking, and the page's own report of a completed
// tool call (kept for older pages: the agent service reports every call itself). A watch the page
// starts ends with that page (watcher_owners.h).
//
// Logs under "tarvel_lib", each line beginning with "[TRACKING]".
//
// Thread safety: tasks of the shared runtime; the scans run on its blocking pool.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "quarn/framework/app.h"
#include "quarn/framework/invocation.h"

namespace quarn::tracking {

boost::asio::awaitable<base::Status> start_acp_file_watcher(framework::AppHandle app, framework::PageCaller caller,
                                                            std::string session_id, std::string workspace_path);
boost::asio::awaitable<base::Status> stop_acp_file_watcher(framework::AppHandle app, std::string session_id);
boost::asio::awaitable<std::uint64_t> get_active_acp_watcher_count();
boost::asio::awaitable<base::Status> process_acp_tool_call_update(framework::AppHandle app, std::string tool_call_id,
                                                                  std::string status);
// Starts the session's tool-call-driven watcher, whatever the agent (the mode is always "Acp").
boost::asio::awaitable<base::Status> start_file_watchers(framework::AppHandle app, framework::PageCaller caller,
                                                         std::string session_id, std::string workspace_path,
                                                         std::string agent_id);

}  // namespace quarn::tracking
