#include "quarn/tracking/file_watcher_commands.h"

#include <exception>
#include <memory>
#include <utility>

#include "quarn/framework/log.h"
#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/file_watcher.h"
#include "quarn/tracking/tracking_host.h"

namespace quarn::tracking {

namespace log = framework::log;

namespace {
constexpr std::string_view kLibTarget = "tarvel_lib";
}

boost::asio::awaitable<base::Status> start_file_watcher(framework::AppHandle app, std::string session_id,
                                                        std::string workspace_path) {
  log::info(kLibTarget, "[TRACKING] start_file_watcher called: session={}, workspace={}", id_tail(session_id),
            workspace_path);
  auto host = std::make_shared<AppTrackingHost>(std::move(app));
  auto start = file_watcher_service().start_watching(std::move(host), std::move(session_id), std::move(workspace_path));
  co_return co_await std::move(start);
}

boost::asio::awaitable<base::Status> stop_file_watcher(std::string session_id) {
  log::info(kLibTarget, "[TRACKING] stop_file_watcher called: session={}", id_tail(session_id));
  co_return file_watcher_service().stop_watching(session_id);
}

void stop_file_watchers(std::string session_id) {
  log::info(kLibTarget, "[TRACKING] stop_file_watchers called: session={}", id_tail(session_id));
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
