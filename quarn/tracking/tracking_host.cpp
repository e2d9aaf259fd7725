/*
 * Carries the tool calls of the agent service to an ACP watcher service and lets that service emit
 * events through the application. An announced call is passed on at once, reduced to its paths; a
 * status update first asks a callback for a host and then waits until the service has processed
 * it. Registration builds that callback over a weak application pointer, so each update takes its
 * own strong handle and the tracker, which the application owns, does not keep the application
 * alive.
 */
#include "quarn/tracking/tracking_host.h"

#include <boost/asio/thread_pool.hpp>

#include "quarn/service/service_host.h"
#include "quarn/tracking/watcher_owners.h"

namespace quarn::tracking {

namespace {

std::vector<std::string> paths_of(const std::vector<service::ToolCallLocation>& locations) {
  std::vector<std::string> out;
  out.reserve(locations.size());
  for (const auto& l : locations) out.push_back(l.path);
  return out;
}

// The agent service's view of an ACP watcher service.
class AcpToolCallTracker : public service::ToolCallTracker {
 public:
  AcpToolCallTracker(AcpFileWatcherService& service, std::function<std::shared_ptr<TrackingHost>()> host)
      : service_(service), host_(std::move(host)) {}

  void cache_tool_call(std::string tool_call_id, std::string kind, std::vector<service::ToolCallLocation> locations,
                       std::string session_id) override {
    service_.cache_tool_call(std::move(tool_call_id), std::move(kind), paths_of(locations), std::move(session_id));
  }

  boost::asio::awaitable<base::Status> process_tool_call_update(std::string tool_call_id,
                                                                std::string status) override {
    auto host = host_();
    // Reached when the weak pointer behind the callback can no longer be locked; the update then
    // ends before the service sees it.
    if (!host) co_return base::fail("the application has ended");
    auto processing = service_.process_tool_call_update(std::move(tool_call_id), std::move(status), std::move(host));
    co_await std::move(processing);
    co_return base::Status{};
  }

 private:
  // A plain reference: the service has to outlive the tracker and any update still being
  // processed.
  AcpFileWatcherService& service_;
  std::function<std::shared_ptr<TrackingHost>()> host_;
};

}  // namespace

base::Status AppTrackingHost::emit(std::string_view event, const nlohmann::json& payload) {
  return app_->emit(event, payload);
}

base::Status AppTrackingHost::emit_json_text(std::string_view event, std::string json_text) {
  return app_->emit_json_text(event, std::move(json_text));
}

// The pool belongs to the application's runtime, so the reference is good only while the
// application lives; this host's handle sees to that as long as the host exists.
boost::asio::thread_pool& AppTrackingHost::blocking_pool() { return app_->runtime().blocking_pool(); }

std::shared_ptr<service::ToolCallTracker> make_tool_call_tracker(AcpFileWatcherService& service,
                                                                 std::function<std::shared_ptr<TrackingHost>()> host) {
  return std::make_shared<AcpToolCallTracker>(service, std::move(host));
}

void register_change_tracking(framework::App& app) {
  // Weakly: the managed state that holds the tracker is the application's own.
  std::weak_ptr<framework::App> weak = app.weak_from_this();
  auto host = [weak]() -> std::shared_ptr<TrackingHost> {
    auto strong = weak.lock();
    if (!strong) return nullptr;
    return std::make_shared<AppTrackingHost>(std::move(strong));
  };
  app.manage<service::ToolCallTracker>(make_tool_call_tracker(acp_file_watcher_service(), std::move(host)));
  // The watches a page starts end with it.
  watch_watcher_owners(app);
}

}  // namespace quarn::tracking
