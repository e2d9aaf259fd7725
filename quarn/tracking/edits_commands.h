// The web-UI commands of the edit sessions store (edits.h): read a session's pending edits, the
// store's counts, clean up idle sessions, publish a session anew, decide edits and pass a click on
// a changed file on to the page.
//
// Thread safety: tasks of the shared runtime; none waits for anything.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "quarn/framework/app.h"

namespace quarn::tracking {

boost::asio::awaitable<nlohmann::ordered_json> get_session_edits(framework::AppHandle app, std::string session_id);
boost::asio::awaitable<nlohmann::ordered_json> get_edits_stats(framework::AppHandle app);
boost::asio::awaitable<std::uint64_t> cleanup_edits_sessions(framework::AppHandle app);
boost::asio::awaitable<base::Status> refresh_session_edits(framework::AppHandle app, std::string session_id);
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> accept_file_edit(framework::AppHandle app,
                                                                              std::string session_id,
                                                                              std::string tool_call_id);
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> reject_file_edit(framework::AppHandle app,
                                                                              std::string session_id,
                                                                              std::string tool_call_id);
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> accept_all_edits(framework::AppHandle app,
                                                                              std::string session_id);
boost::asio::awaitable<base::Result<nlohmann::ordered_json>> reject_all_edits(framework::AppHandle app,
                                                                              std::string session_id);
boost::asio::awaitable<base::Status> handle_file_click(framework::AppHandle app, std::string session_id,
                                                       std::string tool_call_id, std::string file_path);

}  // namespace quarn::tracking
