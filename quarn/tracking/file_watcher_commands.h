// The web-UI commands of the operating-system watcher: start and stop one session's watch, and
// the two commands that the workspace side offers over both watchers: stop a session's change
// tracking (this watcher first, then the tool-call-driven one) and count the watched sessions;
// and the answer whether a reopened session is watched by this watcher. A watch the page starts
// ends with that page (watcher_owners.h).
//
// Logs under "tarvel_lib", each line beginning with "[TRACKING]".
//
// Thread safety: start and stop_file_watcher are tasks of the shared runtime; stop_file_watchers
// get_active_watcher_count and should_use_file_watcher run on the main thread and wait for nothing but the end of a
// watch's delivery.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "quarn/framework/app.h"
#include "quarn/framework/invocation.h"

namespace quarn::tracking {

boost::asio::awaitable<base::Status> start_file_watcher(framework::AppHandle app, framework::PageCaller caller,
                                                        std::string session_id, std::string workspace_path);
boost::asio::awaitable<base::Status> stop_file_watcher(framework::AppHandle app, std::string session_id);
void stop_file_watchers(framework::AppHandle app, std::string session_id);
std::uint64_t get_active_watcher_count();
// Whether a session the page reopens from its history gets the operating-system watcher: every
// agent does, so the agent id is read but changes nothing.
bool should_use_file_watcher(std::string agent_id);

}  // namespace quarn::tracking
