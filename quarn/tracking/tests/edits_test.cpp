// The edit sessions store and its decisions, on the process-wide store (emptied before each
// test), with a host that records what reaches the page and can be made to refuse emissions.
#include "quarn/tracking/edits.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/tracking/acp_file_watcher.h"

namespace quarn::tracking::edits {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// Stands in for the page. Both emit paths check refuse first and record nothing when they fail, so
// events lists successful emissions only, in the order they were made.
class Host : public TrackingHost {
 public:
  base::Status emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex);
    if (refuse == event) return base::fail("no page");
    events.emplace_back(std::string(event), payload);
    return {};
  }
  // Records the text as it reaches the page, and its value beside the others.
  base::Status emit_json_text(std::string_view event, std::string text) override {
    std::lock_guard lock(mutex);
    if (refuse == event) return base::fail("no page");
    // Parsing lets tests compare payloads by value, and it throws if the text is not valid JSON or
    // not valid UTF-8. The parsed value sorts its keys, which is why the raw text is kept as well.
    events.emplace_back(std::string(event), json::parse(text));
    texts.push_back(std::string(event) + " " + text);
    return {};
  }
  boost::asio::thread_pool& blocking_pool() override { return pool; }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [e, p] : events) out.push_back(e);
    return out;
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, json>> events;
  std::vector<std::string> texts;  // "<event> <payload text>"
  std::string refuse;  // the event name whose emission fails
  boost::asio::thread_pool pool{1};
};

// Only the id and status vary; the rest is fixed or derived from the id. For example, "tc-2" gives
// the path /ws/src/tc-2.ts, which the expected payload texts spell out.
EditRequest edit(std::string id, EditStatus status) {
  EditRequest e;
  e.id = id;
  e.file_path = "/ws/src/" + id + ".ts";
  e.filename = id + ".ts";
  e.file_type = "ts";
  e.directory = "src";
  e.additions = 3;
  e.deletions = 1;
  e.status = status;
  return e;
}

// Writes straight into the store, so a test can start from any status or age without emitting
// events. A session that already has this id is replaced.
void add_session(std::string id, std::string agent, std::vector<EditRequest> edits,
                 Clock::time_point last = Clock::now()) {
  with_sessions([&](EditSessionMap& sessions) {
    EditSession s;
    s.id = id;
    s.agent_id = agent;
    s.last_activity = last;
    // The move is safe beside e.id: std::move is only a cast, and the pair builds its key, a copy
    // of the id, before its value takes over the rest.
    for (auto& e : edits) s.edits.emplace(e.id, std::move(e));
    sessions.insert_or_assign(id, std::move(s));
  });
}

// Uses at, so an unknown session or edit throws and fails the test instead of adding a blank entry
// to the store.
EditStatus status_of(const std::string& session, const std::string& tc) {
  return with_sessions([&](EditSessionMap& s) { return s.at(session).edits.at(tc).status; });
}

Clock::time_point last_activity(const std::string& session) {
  return with_sessions([&](EditSessionMap& s) { return s.at(session).last_activity; });
}

class EditsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    with_sessions([](EditSessionMap& s) { s.clear(); });
  }
  Host host;
};

TEST_F(EditsStore, AnEmptyStoreAnswersWithNothing) {
  EXPECT_EQ(get_session_edits("s").dump(), R"({"edits":null})");
  // These keys are not in alphabetical order, so comparing the dump also pins the order in which
  // they are written.
  EXPECT_EQ(get_edits_stats().dump(), R"({"active_sessions":0,"total_pending_edits":0,"sessions_by_agent":{}})");
  EXPECT_EQ(cleanup_edits_sessions(), 0u);
  // Refreshing an unknown session succeeds and sends nothing; it is not treated as an error.
  EXPECT_TRUE(emit_edits_update(host, "s"));
  EXPECT_TRUE(host.events.empty());
}

TEST_F(EditsStore, RecordsListPendingEditsInByteOrderAndCountEverything) {
  add_session("s1", "claude-code",
              {edit("tc-2", EditStatus::Pending), edit("tc-10", EditStatus::Pending), edit("tc-3", EditStatus::Accepted)});
  add_session("s2", "claude-code", {edit("a", EditStatus::Rejected)});
  add_session("s3", "codex", {});
  const auto info = get_session_edits("s1")["edits"];
  ASSERT_EQ(info["files"].size(), 2u);
  // Ids sort as bytes, not as numbers: at the fourth character '1' comes before '2', so tc-10
  // precedes tc-2.
  EXPECT_EQ(info["files"][0]["id"], "tc-10");
  EXPECT_EQ(info["files"][1]["id"], "tc-2");
  // The total counts all three edits, the accepted one included, while files lists just the two
  // pending ones.
  EXPECT_EQ(info["total_files"], 3);
  EXPECT_EQ(info["status"], "pending");
  EXPECT_EQ(info["files"][0].dump(),
            R"({"id":"tc-10","filename":"tc-10.ts","directory":"src","file_path":"/ws/src/tc-10.ts","file_type":"ts",)"
            R"("additions":3,"deletions":1,"status":"pending"})");
  // A known session with nothing pending gives an empty array, unlike an unknown session, whose
  // edits value is null.
  EXPECT_EQ(get_session_edits("s2")["edits"]["files"], json::array());
  const auto stats = get_edits_stats();
  // Session s3 has no edits and still counts as active, both here and under its agent.
  EXPECT_EQ(stats["active_sessions"], 3);
  EXPECT_EQ(stats["total_pending_edits"], 2);
  EXPECT_EQ(stats["sessions_by_agent"]["claude-code"], 2);
  EXPECT_EQ(stats["sessions_by_agent"]["codex"], 1);
  EXPECT_EQ(get_session_edits("S1")["edits"], nullptr) << "ids match exactly";
}

TEST_F(EditsStore, SingleDecisionsSetAnyStatusAndAnnounceIt) {
  // Starts as rejected to show that a single decision may overturn an earlier one.
  add_session("s", "codex", {edit("tc-1", EditStatus::Rejected)});
  auto accepted = decide_file_edit(host, "s", "tc-1", true);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->dump(), R"({"success":true,"message":"File edit accepted","affected_files":["tc-1"]})");
  EXPECT_EQ(status_of("s", "tc-1"), EditStatus::Accepted);
  // The permission response goes out before the refreshed list; the payload checks below rely on
  // this order.
  ASSERT_EQ(host.names(), (std::vector<std::string>{"permission-response", "edits-update"}));
  EXPECT_EQ(host.events[0].second, (json{{"session_id", "s"},
                                         {"tool_call_id", "tc-1"},
                                         {"option_id", "allow"},
                                         {"response", {{"outcome", {{"outcome", "selected"}, {"optionId", "allow"}}}}}}));
  // Twice is fine, and events go out again.
  ASSERT_TRUE(decide_file_edit(host, "s", "tc-1", true));
  // Each decision sends two events, so two accepts make four and the rejection's permission
  // response is at index 4.
  EXPECT_EQ(host.events.size(), 4u);
  auto rejected = decide_file_edit(host, "s", "tc-1", false);
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["message"], "File edit rejected");
  EXPECT_EQ(host.events[4].second["option_id"], "reject");

  // A decision that finds no such edit must not count as activity, or failed requests would keep
  // an idle session from being cleaned up.
  const auto before = last_activity("s");
  auto missing_edit = decide_file_edit(host, "s", "tc-9", true);
  ASSERT_FALSE(missing_edit);
  EXPECT_EQ(missing_edit.error().message, "Edit request tc-9 not found");
  EXPECT_EQ(last_activity("s"), before);
  auto missing_session = decide_file_edit(host, "nope", "tc-1", true);
  ASSERT_FALSE(missing_session);
  EXPECT_EQ(missing_session.error().message, "Session nope not found");
}

TEST_F(EditsStore, BulkDecisionsTakePendingEditsOnlyInByteOrder) {
  // The last activity is set an hour back so that the later check for a newer time cannot tie on a
  // coarse clock.
  add_session("s", "codex",
              {edit("tc-2", EditStatus::Pending), edit("tc-10", EditStatus::Pending), edit("x", EditStatus::Rejected)},
              Clock::now() - std::chrono::hours(1));
  const auto before = last_activity("s");
  auto result = decide_all_edits(host, "s", true);
  ASSERT_TRUE(result);
  // Edit x was already rejected, so it is neither counted nor listed, and its status stays as it
  // was.
  EXPECT_EQ(result->dump(), R"({"success":true,"message":"Accepted 2 file edits","affected_files":["tc-10","tc-2"]})");
  EXPECT_EQ(status_of("s", "x"), EditStatus::Rejected);
  // One permission response goes out for each edit decided, then a single refresh for the whole
  // batch.
  ASSERT_EQ(host.names(), (std::vector<std::string>{"permission-response", "permission-response", "edits-update"}));
  // A bulk response carries bulk_action and has no nested response object, unlike that of a single
  // decision.
  EXPECT_EQ(host.events[0].second,
            (json{{"session_id", "s"}, {"tool_call_id", "tc-10"}, {"option_id", "allow"}, {"bulk_action", true}}));
  EXPECT_GT(last_activity("s"), before);

  host.events.clear();
  // Both edits were accepted above, so nothing is pending. The call still succeeds with a count of
  // zero and still refreshes the page.
  auto none = decide_all_edits(host, "s", false);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), R"({"success":true,"message":"Rejected 0 file edits","affected_files":[]})");
  EXPECT_EQ(host.names(), std::vector<std::string>{"edits-update"});
}

TEST_F(EditsStore, EventsKeepTheirKeysInOrderAndEveryTextReachesThePage) {
  // A name that is not UTF-8 (a byte 0xFF) goes out with U+FFFD in its place.
  auto odd = edit("tc-1", EditStatus::Pending);
  odd.filename = "bad\xFF.ts";
  odd.file_path = "/ws/bad\xFF.ts";
  odd.directory = "dir\xFF";
  add_session("s\xFF", "codex", {odd, edit("tc-2", EditStatus::Pending)});
  struct Case {
    const char* name;
    std::function<base::Status()> act;
    std::vector<std::string> texts;
  };
  // The list expected once tc-1 is accepted: only tc-2 remains in files, while total_files stays
  // at 2.
  const std::string files_left =
      R"({"id":"s�","files":[{"id":"tc-2","filename":"tc-2.ts","directory":"src","file_path":"/ws/src/tc-2.ts",)"
      R"("file_type":"ts","additions":3,"deletions":1,"status":"pending"}],"total_files":2,"status":"pending"})";
  // The cases share one session and depend on their order. The refresh sees both edits pending,
  // the single decision accepts tc-1, and the bulk decision then finds only tc-2 and leaves an
  // empty list. Moving a case changes the texts the later ones must expect.
  const Case cases[] = {
      {"refresh",
       [this] { return emit_edits_update(host, "s\xFF"); },
       {R"(edits-update {"id":"s�","files":[{"id":"tc-1","filename":"bad�.ts","directory":"dir�",)"
        R"("file_path":"/ws/bad�.ts","file_type":"ts","additions":3,"deletions":1,"status":"pending"},)"
        R"({"id":"tc-2","filename":"tc-2.ts","directory":"src","file_path":"/ws/src/tc-2.ts","file_type":"ts",)"
        R"("additions":3,"deletions":1,"status":"pending"}],"total_files":2,"status":"pending"})"}},
      {"a single decision",
       [this] {
         // Drops the result's value and keeps its error, so that every case fits the same function
         // type.
         auto r = decide_file_edit(host, "s\xFF", "tc-1", true);
         return r ? base::Status{} : base::Status(base::fail(r.error()));
       },
       {R"(permission-response {"session_id":"s�","tool_call_id":"tc-1","option_id":"allow",)"
        R"("response":{"outcome":{"outcome":"selected","optionId":"allow"}}})",
        "edits-update " + files_left}},
      {"a bulk decision",
       [this] {
         auto r = decide_all_edits(host, "s\xFF", false);
         return r ? base::Status{} : base::Status(base::fail(r.error()));
       },
       {R"(permission-response {"session_id":"s�","tool_call_id":"tc-2","option_id":"reject","bulk_action":true})",
        R"(edits-update {"id":"s�","files":[],"total_files":2,"status":"pending"})"}},
      {"a file click",
       [this] { return handle_file_click(host, "s", "tc\xFF", "/ws/bad\xFF.ts"); },
       {R"(file-navigate {"session_id":"s","tool_call_id":"tc�","file_path":"/ws/bad�.ts"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the comparison covers that case's emissions alone.
    host.texts.clear();
    ASSERT_TRUE(c.act());
    // Compares raw text rather than parsed values, because parsing would lose the key order under
    // test.
    EXPECT_EQ(host.texts, c.texts);
  }
}

TEST_F(EditsStore, CleanupRemovesSessionsIdleForADayOrMore) {
  // One fixed instant serves for both ages and for the cleanup call, so time passing during the
  // test cannot shift the one-millisecond margin.
  const auto now = Clock::now();
  // Exactly 86,400 seconds idle is already old enough, and a pending edit does not save the
  // session. One millisecond less keeps it.
  add_session("old", "a", {edit("p", EditStatus::Pending)}, now - std::chrono::seconds(86'400));
  add_session("young", "a", {}, now - std::chrono::seconds(86'400) + std::chrono::milliseconds(1));
  EXPECT_EQ(cleanup_edits_sessions(now), 1u);
  EXPECT_EQ(get_session_edits("old")["edits"], nullptr);
  EXPECT_NE(get_session_edits("young")["edits"], nullptr);
}

// Failed emissions end the command with their text; a failure inside the store's work leaves the
// store usable, and nothing waits on a lock that was never released.
TEST_F(EditsStore, FailuresLeaveTheStoreUsable) {
  add_session("s", "a", {edit("tc-1", EditStatus::Pending), edit("tc-2", EditStatus::Pending)});
  host.refuse = "permission-response";
  auto single = decide_file_edit(host, "s", "tc-1", true);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message, "Failed to emit permission response: no page");
  // The status is stored before the event is sent and is not rolled back when sending fails.
  EXPECT_EQ(status_of("s", "tc-1"), EditStatus::Accepted) << "the decision stays";
  host.refuse = "edits-update";
  // Only tc-2 is still pending. Its permission response now goes through, so the error comes from
  // the refresh that follows.
  auto bulk = decide_all_edits(host, "s", false);
  ASSERT_FALSE(bulk);
  EXPECT_EQ(bulk.error().message, "Failed to emit edits update: no page");
  host.refuse = "file-navigate";
  auto click = handle_file_click(host, "any", "tc", "/f");
  ASSERT_FALSE(click);
  EXPECT_EQ(click.error().message, "Failed to emit file navigation: no page");

  // The lambda states its return type because a body that only throws would otherwise be deduced
  // as void, and this call is meant to cover the path that returns a value.
  EXPECT_THROW(with_sessions([](EditSessionMap&) -> int { throw std::runtime_error("failed inside"); }),
               std::runtime_error);
  // From another thread too, so that a lock still held would show as a hang, not as recursion.
  std::thread other([] { EXPECT_EQ(get_edits_stats()["active_sessions"], 1); });
  other.join();
  host.refuse.clear();
  // The bulk call above has already rejected tc-2, so this also shows that the store accepts a new
  // decision after the failures.
  EXPECT_TRUE(decide_file_edit(host, "s", "tc-2", true));
  EXPECT_TRUE(handle_file_click(host, "any", "tc", "/f"));
  EXPECT_EQ(host.events.back().second, (json{{"session_id", "any"}, {"tool_call_id", "tc"}, {"file_path", "/f"}}));
}

}  // namespace
}  // namespace quarn::tracking::edits
