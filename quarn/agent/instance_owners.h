// Which page started each agent instance. Every window's page starts the instances of its workers
// and never hands them on: when the page goes (a reload, a navigation, its window closed), its
// instances are destroyed, so that a reloaded window runs only what its new page starts.
//
// `service_initialize_agent` records the calling page (window label and page load, see
// App::page_is_current) of each instance it started; `service_destroy_instance` forgets it. A
// start that answers after its page went is destroyed at once.
//
// Thread safety: every member may be called from any thread; one mutex, held only while the map is
// read or changed.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quarn/framework/app.h"
#include "quarn/framework/invocation.h"

namespace quarn::agent {

class InstanceOwners {
 public:
  void record(const std::string& instance_id, framework::PageCaller owner);
  // Forgets the instance; answers whether it was recorded.
  bool forget(std::string_view instance_id);
  // Forgets and answers the instances that page started.
  std::vector<std::string> take_page(std::string_view window_label, std::uint64_t page_load);

 private:
  std::mutex mutex_;
  std::map<std::string, framework::PageCaller, std::less<>> owners_;
};

// Registers the owner map as managed state and destroys the instances of every page that goes.
void watch_instance_owners(framework::App& app);

// After a successful start: records `instance_id` for `caller`, or, when that page is gone
// already, destroys the instance.
void own_started_instance(const framework::AppHandle& app, const framework::PageCaller& caller,
                          const std::string& instance_id);

}  // namespace quarn::agent
