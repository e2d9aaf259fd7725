/*
 * Ties an agent instance to the page load that started it. A start records the instance id with
 * its page; when the framework reports a page gone, its ids are swept out of the map and destroyed
 * through the agent service in detached coroutines. Removal under the mutex settles races: between
 * the sweep and a late start, whichever takes the id out is the one that destroys it.
 */
#include "quarn/agent/instance_owners.h"

#include <memory>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "quarn/agent/service_bridge.h"
#include "quarn/framework/log.h"
#include "quarn/service/command_worker.h"

namespace quarn::agent {

namespace log = framework::log;
namespace svc = quarn::service;

// An id recorded twice takes the newer owner, so an instance belongs to one page at a time.
void InstanceOwners::record(const std::string& instance_id, framework::PageCaller owner) {
  std::lock_guard lock(mutex_);
  owners_.insert_or_assign(instance_id, std::move(owner));
}

bool InstanceOwners::forget(std::string_view instance_id) {
  std::lock_guard lock(mutex_);
  const auto it = owners_.find(instance_id);
  if (it == owners_.end()) return false;
  owners_.erase(it);
  return true;
}

// Label and load must both match: when load 3 of window "main" goes, instances started by load 4
// of the same window stay.
std::vector<std::string> InstanceOwners::take_page(std::string_view window_label, std::uint64_t page_load) {
  std::vector<std::string> out;
  std::lock_guard lock(mutex_);
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second.window_label == window_label && it->second.page_load == page_load) {
      out.push_back(it->first);
      // The id is copied out first, and erase hands back the next iterator, since the erased one
      // is no longer valid.
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

namespace {

// Parameters are taken by value because the detached coroutine outlives its caller. A failed
// destroy is only logged; the id has already left the map.
boost::asio::awaitable<void> destroy_orphan(framework::AppHandle app, std::string instance_id) {
  log::info(kLibTarget, "[QUARN] Destroying agent instance {} of a page that is gone", instance_id);
  // Named first: g++ 12 corrupts an aggregate temporary built inside a co_await expression.
  auto command = svc::DestroyInstance{.agent_instance_id = instance_id, .reply = {}};
  auto done = co_await ask(app, std::move(command));
  if (!done) log::warn(kLibTarget, "[QUARN] Failed to destroy agent instance {}: {}", instance_id, done.error().message);
}

void destroy_orphans(const framework::AppHandle& app, std::vector<std::string> instances) {
  for (auto& id : instances)
    boost::asio::co_spawn(app->runtime().io(), destroy_orphan(app, std::move(id)), boost::asio::detached);
}

}  // namespace

void watch_instance_owners(framework::App& app) {
  auto owners = std::make_shared<InstanceOwners>();
  app.manage(owners);
  std::weak_ptr<framework::App> weak = app.handle();
  // The handler holds the application weakly, so that a handler kept by the application does not
  // keep it alive in turn.
  app.on_page_gone([weak, owners](const std::string& label, std::uint64_t load) {
    auto a = weak.lock();
    if (!a) return;
    destroy_orphans(a, owners->take_page(label, load));
  });
}

void own_started_instance(const framework::AppHandle& app, const framework::PageCaller& caller,
                          const std::string& instance_id) {
  auto owners = app ? app->try_state<InstanceOwners>() : nullptr;
  if (!owners || instance_id.empty() || caller.window_label.empty()) return;
  owners->record(instance_id, caller);
  // The page may have gone while the instance started: its sweep ran before the record, so the
  // instance is taken back here (once: whichever of the two removes it destroys it).
  if (!app->page_is_current(caller.window_label, caller.page_load) && owners->forget(instance_id))
    destroy_orphans(app, {instance_id});
}

}  // namespace quarn::agent
