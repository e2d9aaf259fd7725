#include "quarn/tracking/tracking_host.h"

#include <boost/asio/thread_pool.hpp>

#include "quarn/service/service_host.h"

namespace quarn::tracking {

namespace {

std::vector<std::string> paths_of(const std::vector<service::ToolCallLocation>& locations) {
  std::vector<std::string> out;
  out.reserve(locations.size());
  for (const auto& l : locations) out.push_back(l.path);
  return out;
}

// The agent service's view of the ACP watcher service. It holds the application weakly: the
// managed state that holds it is the application's own.
class AcpToolCallTracker : public service::ToolCallTracker {
 public:
  explicit AcpToolCallTracker(std::weak_ptr<framework::App> app) : app_(std::move(app)) {}

  void cache_tool_call(std::string tool_call_id, std::string kind, std::vector<service::ToolCallLocation> locations,
                       std::string session_id) override {
    acp_file_watcher_service().cache_tool_call(std::move(tool_call_id), std::move(kind), paths_of(locations),
                                               std::move(session_id));
  }

  void merge_tool_call_locations(std::string_view tool_call_id,
                                 std::vector<service::ToolCallLocation> locations) override {
    acp_file_watcher_service().merge_tool_call_locations(tool_call_id, paths_of(locations));
  }

  boost::asio::awaitable<base::Status> process_tool_call_update(std::string tool_call_id,
                                                                std::string status) override {
    auto app = app_.lock();
    if (!app) co_return base::fail("the application has ended");
    std::shared_ptr<TrackingHost> host = std::make_shared<AppTrackingHost>(std::move(app));
    auto processing = acp_file_watcher_service().process_tool_call_update(std::move(tool_call_id),
                                                                          std::move(status), std::move(host));
    co_await std::move(processing);
    co_return base::Status{};
  }

 private:
  std::weak_ptr<framework::App> app_;
};

}  // namespace

base::Status AppTrackingHost::emit(std::string_view event, const nlohmann::json& payload) {
  return app_->emit(event, payload);
}

boost::asio::thread_pool& AppTrackingHost::blocking_pool() { return app_->runtime().blocking_pool(); }

void register_change_tracking(framework::App& app) {
  app.manage<service::ToolCallTracker>(std::make_shared<AcpToolCallTracker>(app.weak_from_this()));
}

}  // namespace quarn::tracking
