// Which page started each session's watch. A page starts the watchers of its chat sessions and
// never hands them on: when the page goes (a reload, a navigation, its window closed), the
// watches it started are stopped, so that a reloaded window runs only what its new page starts,
// as the agent instances of that page end with it (quarn/agent/instance_owners.h).
//
// Both watchers are owned this way, each on its own: the tool-call-driven one (`acp`) and the
// operating-system one (`os`). A start records its page once it has succeeded; a later start of
// the same session and kind from another page takes the watch over, and an explicit stop forgets
// it. A start that completes after its page went stops the watch at once, unless a current page
// owns it by then (the new page of a reload may have started it again in the meantime).
//
// Thread safety: every member may be called from any thread; one mutex, held while the map is
// read or changed and while a start asks whether its page is current (so that a page's sweep
// either sees the record or the start sees the page gone), never while a watch is stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "quarn/framework/app.h"
#include "quarn/framework/invocation.h"

namespace quarn::tracking {

enum class WatchKind : std::uint8_t { acp, os };

class WatcherOwners {
 public:
  // Whether a page is the one its window shows now.
  using PageCurrent = std::function<bool(const framework::PageCaller&)>;
  // Stops the session's watch of that kind; never fails.
  using StopWatch = std::function<void(WatchKind, const std::string& session_id)>;

  WatcherOwners(PageCurrent page_current, StopWatch stop);

  // A watch of `kind` for `session_id` that `caller` asked for has started.
  void started(WatchKind kind, const std::string& session_id, const framework::PageCaller& caller);
  // The page asked to stop the watch: nobody owns it any more.
  void stopped(WatchKind kind, std::string_view session_id);
  // The page (`window_label`, `page_load`) went: stops every watch it owns.
  void page_gone(std::string_view window_label, std::uint64_t page_load);

 private:
  using Key = std::pair<WatchKind, std::string>;

  PageCurrent page_current_;
  StopWatch stop_;
  std::mutex mutex_;
  std::map<Key, framework::PageCaller> owners_;
};

// Registers the owners of the process-wide watchers as managed state and stops the watches of
// every page that goes. Once, at start-up.
void watch_watcher_owners(framework::App& app);

// After a successful start from `caller`: records its page as the watch's owner (or stops the
// watch when that page is gone already). Nothing without an application or a calling page.
void own_started_watch(const framework::AppHandle& app, WatchKind kind, const std::string& session_id,
                       const framework::PageCaller& caller);
// After a stop the page asked for.
void disown_watch(const framework::AppHandle& app, WatchKind kind, std::string_view session_id);

}  // namespace quarn::tracking
