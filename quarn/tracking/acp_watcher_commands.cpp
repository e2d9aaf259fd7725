/*
 * Thin coroutine commands in front of the process-wide watcher service: they log the request, pass
 * it on and turn the outcome into a status or a count. Both start commands run through one helper,
 * which awaits the scan and then records the calling page as owner. Stopping goes the other way
 * round, dropping the ownership record before the watch itself. No state is kept here; it lives in
 * the service and in the ownership records.
 */
#include "quarn/tracking/acp_watcher_commands.h"

#include <boost/asio/thread_pool.hpp>

#include "quarn/framework/log.h"
#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/tracking_host.h"
#include "quarn/tracking/watcher_owners.h"

namespace quarn::tracking {

namespace asio = boost::asio;
namespace log = framework::log;

namespace {

constexpr std::string_view kLibTarget = "tarvel_lib";

// Starts the session's watch and, once it runs, makes the calling page its owner.
asio::awaitable<base::Status> start_owned_watch(framework::AppHandle app, framework::PageCaller caller,
                                                std::string session_id, std::string workspace_path) {
  // The pool for the scan comes from the application's runtime, so a null handle has to be turned
  // away before `app->runtime()` is reached.
  if (!app) co_return base::fail("no application runtime");
  // `session_id` is copied here, not moved, because the ownership record below still needs it
  // after the scan.
  auto starting = acp_file_watcher_service().start_watching(session_id, std::move(workspace_path),
                                                            app->runtime().blocking_pool());
  auto started = co_await std::move(starting);
  // Ownership is recorded only after success. A failed start leaves an earlier watch of the
  // session running, and its ownership record is left alone too.
  if (started) own_started_watch(app, WatchKind::acp, session_id, caller);
  co_return started;
}

}  // namespace

asio::awaitable<base::Status> start_acp_file_watcher(framework::AppHandle app, framework::PageCaller caller,
                                                     std::string session_id, std::string workspace_path) {
  // The log line reads both strings, so it must stay ahead of the call below, which moves them
  // away.
  log::info(kLibTarget, "[TRACKING] start_acp_file_watcher called: session={}, workspace={}", id_tail(session_id),
            workspace_path);
  auto starting = start_owned_watch(std::move(app), std::move(caller), std::move(session_id), std::move(workspace_path));
  co_return co_await std::move(starting);
}

asio::awaitable<base::Status> stop_acp_file_watcher(framework::AppHandle app, std::string session_id) {
  log::info(kLibTarget, "[TRACKING] stop_acp_file_watcher called: session={}", id_tail(session_id));
  disown_watch(app, WatchKind::acp, session_id);
  acp_file_watcher_service().stop_watching(session_id);
  // Success is the only answer, also for a session that has no watch, since stopping cannot fail.
  co_return base::Status{};
}

asio::awaitable<std::uint64_t> get_active_acp_watcher_count() {
  co_return static_cast<std::uint64_t>(acp_file_watcher_service().active_watcher_count());
}

asio::awaitable<base::Status> process_acp_tool_call_update(framework::AppHandle app, std::string tool_call_id,
                                                           std::string status) {
  log::debug(kLibTarget, "[TRACKING] process_acp_tool_call_update called: tool_call={}, status={}",
             id_tail(tool_call_id), status);
  log::warn(kLibTarget, "[TRACKING] ⚠️ process_acp_tool_call_update called from frontend - this is deprecated!");
  log::warn(kLibTarget, "[TRACKING] ⚠️ Tool call processing should happen automatically in backend via service");
  // Checked before the host is built, because the handle is moved into it.
  if (!app) co_return base::fail("no application");
  // Ownership is shared because the backup tasks run on after processing returns and may still
  // need the host to announce their events.
  std::shared_ptr<TrackingHost> host = std::make_shared<AppTrackingHost>(std::move(app));
  auto processing =
      acp_file_watcher_service().process_tool_call_update(std::move(tool_call_id), std::move(status), std::move(host));
  co_await std::move(processing);
  // Success means that the call was handled, not that backups are written: an ignored call, such
  // as one within the cooldown, gets the same answer.
  co_return base::Status{};
}

// `agent_id` goes into the log line only; it does not affect which watcher starts or how.
asio::awaitable<base::Status> start_file_watchers(framework::AppHandle app, framework::PageCaller caller,
                                                  std::string session_id, std::string workspace_path,
                                                  std::string agent_id) {
  log::info(kLibTarget, "[TRACKING] start_file_watchers called: session={}, workspace={}, agent={}",
            id_tail(session_id), workspace_path, agent_id);
  log::info(kLibTarget, "[TRACKING] File watcher mode: Acp");
  log::info(kLibTarget, "[TRACKING] Starting ACP file watcher only");
  auto starting = start_owned_watch(std::move(app), std::move(caller), std::move(session_id), std::move(workspace_path));
  co_return co_await std::move(starting);
}

}  // namespace quarn::tracking
