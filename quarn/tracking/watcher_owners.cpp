/*
 * Ties each recorded watch to the page that started it and stops the watch when that page goes. A
 * start is recorded under its kind and session, a stop removes the record, and the application's
 * page-gone event sweeps the records of that page. Decisions are made under the mutex, and the
 * stops run after it is released. The free functions reach the owners through the application's
 * managed state and do nothing when it holds none.
 */
#include "quarn/tracking/watcher_owners.h"

#include <exception>
#include <memory>
#include <vector>

#include "quarn/framework/log.h"
#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/file_watcher.h"

namespace quarn::tracking {

namespace log = framework::log;

namespace {

constexpr std::string_view kLibTarget = "tarvel_lib";

std::string_view kind_name(WatchKind kind) { return kind == WatchKind::acp ? "ACP file watcher" : "file watcher"; }

// Stops a watch of the process-wide services; a failure is only logged.
void stop_process_watch(WatchKind kind, const std::string& session_id) {
  // The sweep in page_gone stops several watches in a row, so an exception let through here would
  // leave the remaining ones running without an owner.
  try {
    if (kind == WatchKind::acp) {
      acp_file_watcher_service().stop_watching(session_id);
    } else if (auto stopped = file_watcher_service().stop_watching(session_id); !stopped) {
      log::warn(kLibTarget, "[TRACKING] Failed to stop the file watcher of session {}: {}", id_tail(session_id),
                stopped.error().message);
    }
  } catch (const std::exception& e) {
    log::warn(kLibTarget, "[TRACKING] Failed to stop the {} of session {}: {}", kind_name(kind), id_tail(session_id),
              e.what());
  }
}

}  // namespace

WatcherOwners::WatcherOwners(PageCurrent page_current, StopWatch stop)
    : page_current_(std::move(page_current)), stop_(std::move(stop)) {}

void WatcherOwners::started(WatchKind kind, const std::string& session_id, const framework::PageCaller& caller) {
  bool orphan = false;
  {
    std::lock_guard lock(mutex_);
    Key key{kind, session_id};
    // Called with the mutex held, so the callback must not come back into this object: the mutex
    // is not recursive.
    if (page_current_(caller)) {
      // Replacing the record shields the watch from the old page: if load 4 started it and load 5
      // starts it again, the end of load 4 no longer matches.
      owners_.insert_or_assign(std::move(key), caller);
    } else {
      // The page went while the watch started; a page that owns the watch by now keeps it.
      orphan = !owners_.contains(key);
    }
  }
  if (!orphan) return;
  log::info(kLibTarget, "[TRACKING] Stopping the {} of session {}: its page went while it started", kind_name(kind),
            id_tail(session_id));
  stop_(kind, session_id);
}

void WatcherOwners::stopped(WatchKind kind, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  owners_.erase(Key{kind, std::string(session_id)});
}

void WatcherOwners::page_gone(std::string_view window_label, std::uint64_t page_load) {
  std::vector<Key> gone;
  {
    std::lock_guard lock(mutex_);
    for (auto it = owners_.begin(); it != owners_.end();) {
      if (it->second.window_label == window_label && it->second.page_load == page_load) {
        gone.push_back(it->first);
        it = owners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [kind, session_id] : gone) {
    log::info(kLibTarget, "[TRACKING] Stopping the {} of session {}: its page is gone", kind_name(kind),
              id_tail(session_id));
    stop_(kind, session_id);
  }
}

void watch_watcher_owners(framework::App& app) {
  std::weak_ptr<framework::App> weak = app.handle();
  // A weak pointer, because the application owns the object that keeps this callback; a strong one
  // would form a cycle. Once the application is gone, no page counts as current.
  auto page_current = [weak](const framework::PageCaller& page) {
    auto a = weak.lock();
    return a && a->page_is_current(page.window_label, page.page_load);
  };
  auto owners = std::make_shared<WatcherOwners>(std::move(page_current), stop_process_watch);
  app.manage(owners);
  app.on_page_gone([weak_owners = std::weak_ptr(owners)](const std::string& label, std::uint64_t load) {
    if (auto o = weak_owners.lock()) o->page_gone(label, load);
  });
}

void own_started_watch(const framework::AppHandle& app, WatchKind kind, const std::string& session_id,
                       const framework::PageCaller& caller) {
  auto owners = app ? app->try_state<WatcherOwners>() : nullptr;
  // Without a window label there is no page to tie the watch to, so this start adds no record.
  if (!owners || caller.window_label.empty()) return;
  owners->started(kind, session_id, caller);
}

void disown_watch(const framework::AppHandle& app, WatchKind kind, std::string_view session_id) {
  auto owners = app ? app->try_state<WatcherOwners>() : nullptr;
  if (owners) owners->stopped(kind, session_id);
}

}  // namespace quarn::tracking
