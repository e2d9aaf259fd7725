/*
 * Adapts the synchronous functions of the edit store to coroutines that the web UI can await: each
 * wrapper passes its arguments to a function in namespace edits and returns its answer unchanged.
 * The reads and the cleanup leave the app handle unused, while the commands that publish events
 * wrap it in an AppTrackingHost that lives in the coroutine frame.
 */
#include "quarn/tracking/edits_commands.h"

#include <utility>

#include "quarn/tracking/edits.h"
#include "quarn/tracking/tracking_host.h"

namespace quarn::tracking {

using nlohmann::ordered_json;
using Awaitable = boost::asio::awaitable<base::Result<ordered_json>>;

boost::asio::awaitable<ordered_json> get_session_edits(framework::AppHandle, std::string session_id) {
  // The qualifier is needed: the bare name would find this coroutine instead of the store's
  // function.
  co_return edits::get_session_edits(session_id);
}

boost::asio::awaitable<ordered_json> get_edits_stats(framework::AppHandle) { co_return edits::get_edits_stats(); }

boost::asio::awaitable<std::uint64_t> cleanup_edits_sessions(framework::AppHandle) {
  co_return edits::cleanup_edits_sessions();
}

boost::asio::awaitable<base::Status> refresh_session_edits(framework::AppHandle app, std::string session_id) {
  // The parameters are taken by value so that they live in the coroutine frame: an awaitable
  // starts only when awaited, and a caller's string might be gone by then.
  AppTrackingHost host(std::move(app));
  co_return edits::emit_edits_update(host, session_id);
}

Awaitable accept_file_edit(framework::AppHandle app, std::string session_id, std::string tool_call_id) {
  AppTrackingHost host(std::move(app));
  co_return edits::decide_file_edit(host, session_id, tool_call_id, true);
}

Awaitable reject_file_edit(framework::AppHandle app, std::string session_id, std::string tool_call_id) {
  AppTrackingHost host(std::move(app));
  co_return edits::decide_file_edit(host, session_id, tool_call_id, false);
}

Awaitable accept_all_edits(framework::AppHandle app, std::string session_id) {
  AppTrackingHost host(std::move(app));
  co_return edits::decide_all_edits(host, session_id, true);
}

Awaitable reject_all_edits(framework::AppHandle app, std::string session_id) {
  AppTrackingHost host(std::move(app));
  co_return edits::decide_all_edits(host, session_id, false);
}

boost::asio::awaitable<base::Status> handle_file_click(framework::AppHandle app, std::string session_id,
                                                       std::string tool_call_id, std::string file_path) {
  AppTrackingHost host(std::move(app));
  co_return edits::handle_file_click(host, session_id, tool_call_id, file_path);
}

}  // namespace quarn::tracking
