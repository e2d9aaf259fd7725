/*
 * Implements the page's commands by passing them to the two watcher services. Starting a watch
 * wraps the application handle in a host, awaits the service and, on success, records the calling
 * page as the watch's owner. The stopping commands go the other way round: they drop the ownership
 * entry before they ask the service to stop, so both sides must stay paired per session id and
 * watch kind.
 */
#include "quarn/tracking/file_watcher_commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "quarn/framework/log.h"
#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/file_watcher.h"
#include "quarn/tracking/tracking_host.h"
#include "quarn/tracking/watcher_owners.h"

namespace quarn::tracking {

namespace log = framework::log;

namespace {
constexpr std::string_view kLibTarget = "tarvel_lib";
}

boost::asio::awaitable<base::Status> start_file_watcher(framework::AppHandle app, framework::PageCaller caller,
                                                        std::string session_id, std::string workspace_path) {
  log::info(kLibTarget, "[TRACKING] start_file_watcher called: session={}, workspace={}", id_tail(session_id),
            workspace_path);
  auto host = std::make_shared<AppTrackingHost>(app);
  // The host and the workspace path are moved away, but session_id is passed on as it is because
  // the ownership entry below still needs it.
  auto start = file_watcher_service().start_watching(std::move(host), session_id, std::move(workspace_path));
  auto started = co_await std::move(start);
  // Ownership follows the result: a failed start records no owner here, and its error goes back to
  // the caller unchanged.
  if (started) own_started_watch(app, WatchKind::os, session_id, caller);
  co_return started;
}

boost::asio::awaitable<base::Status> stop_file_watcher(framework::AppHandle app, std::string session_id) {
  log::info(kLibTarget, "[TRACKING] stop_file_watcher called: session={}", id_tail(session_id));
  disown_watch(app, WatchKind::os, session_id);
  co_return file_watcher_service().stop_watching(session_id);
}

// Returns nothing, so a failed stop shows up only as a warning in the log. Both ownership entries
// go first, before either service is asked.
void stop_file_watchers(framework::AppHandle app, std::string session_id) {
  log::info(kLibTarget, "[TRACKING] stop_file_watchers called: session={}", id_tail(session_id));
  disown_watch(app, WatchKind::os, session_id);
  disown_watch(app, WatchKind::acp, session_id);
  // Each stop on its own: a failure of the first never keeps the second from running.
  try {
    if (auto stopped = file_watcher_service().stop_watching(session_id); !stopped) {
      log::warn(kLibTarget, "[TRACKING] stop_file_watchers: file watcher: {}", stopped.error().message);
    }
  } catch (const std::exception& e) {
    log::warn(kLibTarget, "[TRACKING] stop_file_watchers: file watcher: {}", e.what());
  }
  try {
    acp_file_watcher_service().stop_watching(session_id);
  } catch (const std::exception& e) {
    log::warn(kLibTarget, "[TRACKING] stop_file_watchers: ACP file watcher: {}", e.what());
  }
}

std::uint64_t get_active_watcher_count() {
  const auto count = file_watcher_service().active_watcher_count();
  log::info(kLibTarget, "[TRACKING] get_active_watcher_count: {}", count);
  return count;
}

bool should_use_file_watcher(std::string /*agent_id*/) { return true; }

}  // namespace quarn::tracking
