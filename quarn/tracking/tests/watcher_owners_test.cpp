/*
 * Runs lists of starts, stops and page reloads against WatcherOwners and compares which watches
 * still run and which stops it asked for. Pages plays both sides the owners talk to: one callback
 * tells whether a page load is still the one its window shows, the other carries out and records a
 * stop. Each step first changes this state and then informs the owners, an order that matters
 * because they may call back at once. No real watcher or thread takes part.
 */
#include "quarn/tracking/watcher_owners.h"

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace quarn::tracking;
using framework::PageCaller;

namespace {

using Watch = std::pair<WatchKind, std::string>;

// Pages that come and go, the watches that run, and the stops the owners made.
struct Pages {
  std::map<std::string, std::uint64_t> current;  // window label -> the page load it shows
  std::set<Watch> running;
  std::vector<Watch> stops;
  // Both callbacks hold `this`, so a Pages object must stay where it was built. A page is current
  // only when its window is known and shows the same load: after a reload to load 2, {"main", 1}
  // no longer is.
  WatcherOwners owners{[this](const PageCaller& p) {
                         const auto it = current.find(p.window_label);
                         return it != current.end() && it->second == p.page_load;
                       },
                       [this](WatchKind kind, const std::string& session) {
                         // Stops made by the owners are noted here; a stop step of the test erases
                         // from `running` itself and leaves no entry.
                         stops.emplace_back(kind, session);
                         running.erase({kind, session});
                       }};
};

enum class Op { start, stop, reload };

struct Step {
  Op op;
  PageCaller page;  // start: the calling page; reload: the page that goes
  WatchKind kind = WatchKind::acp;
  std::string session;
};

// The first two are successive loads of one window, so they share a label and differ in number.
// kOther1 has the same number in another window, which shows that the label counts too.
const PageCaller kMain1{"main", 1};
const PageCaller kMain2{"main", 2};
const PageCaller kOther1{"other", 1};

Step start(PageCaller page, WatchKind kind, std::string session) { return {Op::start, std::move(page), kind, std::move(session)}; }
Step stop(WatchKind kind, std::string session) { return {Op::stop, {}, kind, std::move(session)}; }
Step reload(PageCaller page) { return {Op::reload, std::move(page), WatchKind::acp, {}}; }

}  // namespace

TEST(WatcherOwners, AWatchEndsWithThePageThatStartedIt) {
  constexpr auto acp = WatchKind::acp;
  constexpr auto os = WatchKind::os;
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::set<Watch> running;  // afterwards
    std::vector<Watch> stops;  // made by the owners, in order
  };
  // Expected stops are in order, by kind and then by session: in the first case {acp, "s2"} comes
  // before {os, "s1"} although it was started later.
  const std::vector<Case> cases = {
      {"a reload stops what the page started, of both kinds",
       {start(kMain1, acp, "s1"), start(kMain1, os, "s1"), start(kMain1, acp, "s2"), reload(kMain1)},
       {},
       {{acp, "s1"}, {acp, "s2"}, {os, "s1"}}},
      {"the watches of another window stay",
       {start(kMain1, acp, "s1"), start(kOther1, acp, "s2"), reload(kMain1)},
       {{acp, "s2"}},
       {{acp, "s1"}}},
      {"a session that another page started again is that page's",
       {start(kMain1, acp, "s1"), start(kOther1, acp, "s1"), reload(kMain1)},
       {{acp, "s1"}},
       {}},
      {"what the new page starts stays when it goes in its turn only",
       {start(kMain1, acp, "s1"), reload(kMain1), start(kMain2, acp, "s1"), start(kMain2, acp, "s2")},
       {{acp, "s1"}, {acp, "s2"}},
       {{acp, "s1"}}},
      {"a watch the page stopped is not stopped again, the other kind is",
       {start(kMain1, acp, "s1"), start(kMain1, os, "s1"), stop(os, "s1"), reload(kMain1)},
       {},
       {{acp, "s1"}}},
      {"a start that ends after its page went is stopped at once",
       {reload(kMain1), start(kMain1, acp, "s1")},
       {},
       {{acp, "s1"}}},
      {"unless the new page has started the session again by then",
       {reload(kMain1), start(kMain2, acp, "s1"), start(kMain1, acp, "s1")},
       {{acp, "s1"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pages pages;
    pages.current = {{"main", 1}, {"other", 1}};
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Op::start:
          // Inserted before the owners hear of it: for a page already gone, started() stops the
          // watch at once, and an insert after that would put it back.
          pages.running.insert({s.kind, s.session});
          pages.owners.started(s.kind, s.session, s.page);
          break;
        case Op::stop:
          pages.running.erase({s.kind, s.session});
          pages.owners.stopped(s.kind, s.session);
          break;
        case Op::reload:
          // The window moves on before page_gone is called, so the old load is no longer current
          // when the owners ask. reload(kMain1) sets "main" to 2 and reports load 1 as gone.
          pages.current[s.page.window_label] = s.page.page_load + 1;
          pages.owners.page_gone(s.page.window_label, s.page.page_load);
          break;
      }
    }
    // Both are needed: the set shows what survives, the list shows a stop made twice or for a
    // watch already ended.
    EXPECT_EQ(pages.running, c.running);
    EXPECT_EQ(pages.stops, c.stops);
  }
}
