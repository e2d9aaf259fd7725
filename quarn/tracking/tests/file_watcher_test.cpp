// The operating-system watcher against real shell activity in a temporary workspace, with its
// backups read back from a temporary HOME. Waits have generous deadlines and look for what is
// reported; where a test must show that nothing is reported it waits for a later marker first.
#include "quarn/tracking/file_watcher.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/service/tests/log_capture.h"

namespace quarn::tracking {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a missing backup shows up as a failed
// comparison with the expected text and not as an exception.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Makes the parent folders first, so that a test can name a nested path such as src/distance.ts in
// one call. An existing file is emptied before the text goes in.
void write_all(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The script runs only when the cd succeeded, and the whole command must exit with 0. ASSERT_EQ
// returns from this helper alone: after a failing command the calling test still goes on to its
// next line.
void sh(const fs::path& cwd, const std::string& script) {
  const std::string cmd = "cd '" + cwd.string() + "' && " + script;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

struct Emitted {
  std::string event;
  json payload;
  bool after_stop = false;  // emitted once the test had seen stop_watching return
};

// Plays the page's part. emit may run on other threads while the test thread reads, so events_ is
// touched only under mutex_.
class RecordingHost : public TrackingHost {
 public:
  // stopped_ is read at the moment of the call, so an event keeps the side of the stop on which it
  // fell: one stored before mark_stopped has after_stop false for good.
  base::Status emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload, stopped_.load()});
    cv_.notify_all();
    return {};
  }
  asio::thread_pool& blocking_pool() override { return pool_; }

  // Returns a copy taken under the lock, so that callers can walk it while further events come in.
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Filters the copy from events() and keeps the order of emission. A payload without a filePath
  // counts as "" and matches no real path.
  std::vector<Emitted> for_file(const fs::path& p) const {
    std::vector<Emitted> out;
    for (auto& e : events())
      if (e.payload.value("filePath", "") == p.string()) out.push_back(e);
    return out;
  }
  // Waits until `pred` holds for the events so far.
  bool wait(const std::function<bool(const std::vector<Emitted>&)>& pred, std::chrono::seconds limit = 20s) {
    // pred is called with mutex_ held: it must look at its argument and not call events() or
    // for_file(), which would lock the same mutex again. Events from before the call count too, as
    // the predicate is tested before the first sleep.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  // An empty type accepts an event whatever its backupType, which is how the tests wait for
  // file-deleted, whose payload has no such field. When the time limit passes the answer is false.
  bool wait_for(const fs::path& p, std::string_view event, std::string_view type = {}) {
    return wait([&](const std::vector<Emitted>& all) {
      for (const auto& e : all) {
        if (e.event == event && e.payload.value("filePath", "") == p.string() &&
            (type.empty() || e.payload.value("backupType", "") == type))
          return true;
      }
      return false;
    });
  }
  void mark_stopped() { stopped_ = true; }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::atomic<bool> stopped_{false};
  // Declared last and so destroyed first: its destructor joins the threads while the mutex and the
  // event list still exist. NothingIsReportedAfterStop blocks exactly two threads, so a larger
  // pool needs more blocking jobs there.
  asio::thread_pool pool_{2};
};

// For conditions that notify nobody, such as a captured log line: asks again every 20 ms for up to
// 20 seconds. Emitted events are awaited through RecordingHost::wait instead.
bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Turns the coroutine into a plain blocking call. It runs on an io_context of its own, and run()
// returns once no work is left, by which time the completion handler has filled `out`. "no answer"
// is the result if the handler was not called.
base::Status start(FileWatcherService& service, std::shared_ptr<TrackingHost> host, const std::string& session,
                   const std::string& workspace) {
  asio::io_context io;
  std::optional<base::Status> out;
  auto task = service.start_watching(std::move(host), session, workspace);
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, base::Status s) { out = std::move(s); });
  io.run();
  return out.value_or(base::fail("no answer"));
}

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "file-watcher-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, hence the named, mutable string and data().
    root_ = ::mkdtemp(tmpl.data());
    home_ = root_ / "home";
    ws_ = root_ / "ws";
    fs::create_directories(home_);
    fs::create_directories(ws_);
    // The old value is saved before HOME is overwritten. This happens ahead of the test body, so a
    // service started there finds the temporary home.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Past the start's cooldown, so that changes count.
  static void after_cooldown() { std::this_thread::sleep_for(kStartCooldown + 100ms); }

  // home_ and ws_ are siblings below root_, so a backup written under home_ is not itself a change
  // in the watched workspace.
  fs::path root_, home_, ws_;
  std::optional<std::string> old_home_;
};

TEST(WatchFilter, TestsWholeComponentsBelowTheRootAndTheGitignore) {
  std::string tmpl = (fs::temp_directory_path() / "watch-filter-XXXXXX").string();
  const fs::path base = ::mkdtemp(tmpl.data());
  // A workspace below a hidden folder and a "build" folder is watched like any other.
  const fs::path root = base / ".config" / "build" / "ws";
  // The leading slash ties the last folder rule to the root: "generated" is ignored while
  // "src/generated" is not. "!keep.log" comes after "*.log" and so wins for that one name.
  write_all(root / ".gitignore", "*.log\nlogs/\n/generated\n!keep.log\n");
  const auto filter = WatchFilter::for_workspace(root.string());
  struct Case {
    const char* rel;
    bool is_dir;
    bool ignored;
  };
  // Near misses stand beside real hits: targets.json passes while crate/target/debug/x is ignored,
  // and A.TMP passes while a.tmp is ignored, so the suffix is compared with its case.
  const std::vector<Case> cases = {
      {"a.txt", false, false},
      {"src/distance.ts", false, false},
      {"rebuild.md", false, false},
      {"targets.json", false, false},
      {"src/builder/x.c", false, false},
      {"A.TMP", false, false},
      {".env", false, true},
      {".git/config", false, true},
      {"src/.hidden/x.c", false, true},
      {"node_modules/x/index.js", false, true},
      {"dist", true, true},
      {"build/out.o", false, true},
      {"crate/target/debug/x", false, true},
      {"notes.tmp.txt", false, true},
      {"a.swp", false, true},
      {"a.tmp", false, true},
      {"app.log", false, true},
      {"keep.log", false, false},
      {"logs/today.txt", false, true},
      {"generated", true, true},
      {"src/generated", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filter.should_ignore_watch_path(root / c.rel, c.is_dir), c.ignored) << c.rel;
  }
  // A path that is not below the root is ignored, although no pattern names it.
  EXPECT_TRUE(filter.should_ignore_watch_path(base / "elsewhere.txt", false));
  std::error_code ec;
  fs::remove_all(base, ec);
}

TEST(BackupTracker, OneTurnPerSecondAndAGivenBackTurnComesBack) {
  // The interval is one second. Times are passed in as offsets from t0, so the test needs no
  // sleeping and cannot depend on the machine's speed.
  BackupTracker tracker(1);
  const auto t0 = BackupTracker::Clock::now();
  auto first = tracker.should_backup("a", t0);
  ASSERT_TRUE(first);
  EXPECT_FALSE(tracker.should_backup("a", t0 + 600ms));
  // Each path has its own turn: "b" is granted at 600 ms although "a" was just refused at that
  // time.
  EXPECT_TRUE(tracker.should_backup("b", t0 + 600ms));
  // A skipped event does not push the next turn out.
  auto later = tracker.should_backup("a", t0 + 1000ms);
  ASSERT_TRUE(later);
  // Giving back the turn of 1000 ms restores the time before it, t0. That is why 999 ms is still
  // refused below and 1100 ms is granted.
  tracker.roll_back(*later);
  EXPECT_FALSE(tracker.should_backup("a", t0 + 999ms)) << "the first turn's time is back";
  auto again = tracker.should_backup("a", t0 + 1100ms);
  ASSERT_TRUE(again);
  // The entry now holds t0 + 1100 ms, which is not the turn `first` stands for. Had this call
  // cleared it, the request at 1200 ms, only 100 ms later, would be granted.
  tracker.roll_back(*first);  // replaced since: nothing changes
  EXPECT_FALSE(tracker.should_backup("a", t0 + 1200ms));
  // With no earlier turn to restore, giving back the first one leaves "c" as if it had not been
  // asked for: one millisecond later it is granted.
  auto c = tracker.should_backup("c", t0);
  tracker.roll_back(*c);
  EXPECT_TRUE(tracker.should_backup("c", t0 + 1ms));
}

TEST_F(FileWatcherTest, ScanKeepsWhatTheFilterAndTheSizeRuleKeep) {
  write_all(ws_ / "a.txt", "a");
  write_all(ws_ / "empty.txt", "");
  write_all(ws_ / "src" / "distance.ts", "d");
  write_all(ws_ / ".git" / "HEAD", "ref");
  write_all(ws_ / "node_modules" / "x.js", "x");
  // The length is given because the text holds zero bytes; a plain C string would end after "PNG".
  // The size check on the shadow entry below shows that the zeros survive the scan.
  write_all(ws_ / "image.png", std::string("\x89PNG\0\0", 6));
  write_all(ws_ / "big.txt", std::string(300'000, 'b'));
  // 262,144 bytes are still kept while the 300,000 of big.txt are not, so a file of exactly this
  // size must stay on the accepted side of the limit.
  write_all(ws_ / "edge.txt", std::string(262'144, 'e'));
  write_all(ws_ / ".gitignore", "*.log\n");
  write_all(ws_ / "app.log", "l");
  write_all(root_ / "outside.txt", "o");
  // A link to a file is kept if its target lies in the workspace: link-in.txt appears among the
  // expected keys, link-out.txt does not.
  fs::create_symlink(root_ / "outside.txt", ws_ / "link-out.txt");
  fs::create_symlink(ws_ / "a.txt", ws_ / "link-in.txt");
  // This link leads back to the workspace root, so a scan that followed it would descend into
  // src/loop/src/loop and on.
  fs::create_directory_symlink(ws_, ws_ / "src" / "loop");
  fs::create_directory_symlink(ws_ / "src", ws_ / "src-link");  // inside, but the watch never follows it
  ShadowCopy shadow;
  WatchScanStats stats;
  const auto filter = WatchFilter::for_workspace(ws_.string());
  ASSERT_TRUE(FileWatcherService::scan_shadow_copy(ws_, filter, shadow, stats));
  std::set<std::string> keys;
  // Keys are full paths below the workspace; they are made relative here so that the expected set
  // can be written without the temporary folder's name.
  for (const auto& [k, v] : shadow) keys.insert(fs::path(k).lexically_relative(ws_).string());
  EXPECT_EQ(keys, (std::set<std::string>{"a.txt", "empty.txt", "src/distance.ts", "image.png", "edge.txt",
                                         "link-in.txt"}));
  EXPECT_EQ(shadow.at((ws_ / "image.png").string()).size(), 6u);
  // Only big.txt counts as too large. Files dropped by the filter, such as app.log, are not in
  // this figure.
  EXPECT_EQ(stats.too_large, 1u);
  EXPECT_EQ(stats.files_cached, 6u);
}

// The road of real shell activity: each change is checked by what reached the page and by the
// backup file's bytes.
TEST_F(FileWatcherTest, ShellActivityBecomesBackupsAndEvents) {
  for (const char* f : {"a.txt", "b.txt", "d.txt", "e.txt", "g.txt", "src/distance.ts", "same.txt"})
    write_all(ws_ / f, std::string("start of ") + f + "\n");
  write_all(ws_ / ".gitignore", "*.log\n");
  write_all(ws_ / "app.log", "l\n");
  write_all(ws_ / "node_modules" / "x.js", "x\n");
  write_all(ws_ / "grow.txt", "start of grow\n");
  // Created before the start, so that the scan's own messages are captured.
  service::testing::LogCapture logs;
  auto host = std::make_shared<RecordingHost>();
  FileWatcherService service;
  ASSERT_TRUE(start(service, host, "session-os-1", ws_.string()));
  // Eight are the seven files of the loop and grow.txt. The hidden .gitignore, the ignored app.log
  // and the file in node_modules are not cached.
  EXPECT_TRUE(logs.contains("[FileWatcher] ✅ Initial scan complete: 8 files cached"));
  EXPECT_EQ(service.active_watcher_count(), 1u);
  after_cooldown();

  auto backup_of = [&](const fs::path& file) -> std::string {
    for (const auto& e : host->for_file(file)) {
      if (e.event == "file-backup-created" && e.payload["backupFilePath"].is_string())
        return read_all(e.payload["backupFilePath"].get<std::string>());
    }
    return "<none>";
  };

  // The write is already done when the watcher hears of it, so the old bytes must come from the
  // shadow copy: the backup lacks the appended "more".
  sh(ws_, "echo more >> a.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "a.txt", "file-backup-created", "EDIT"));
  EXPECT_EQ(backup_of(ws_ / "a.txt"), "start of a.txt\n");
  const auto a = host->for_file(ws_ / "a.txt").front().payload;
  EXPECT_EQ(a["source"], "filewatcher");
  EXPECT_EQ(a["sessionId"], "session-os-1");
  EXPECT_TRUE(a["toolCallId"].get<std::string>().starts_with("filewatcher_"));

  // A file unknown at the start has no earlier content, so its NEW backup holds what was just
  // written.
  sh(ws_, "echo first > n.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "n.txt", "file-backup-created", "NEW"));
  EXPECT_EQ(backup_of(ws_ / "n.txt"), "first\n");
  // Longer than the one second between two backups of the same path; without the pause the second
  // write could be refused its turn and the wait for EDIT would run out.
  std::this_thread::sleep_for(1100ms);
  sh(ws_, "echo second >> n.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "n.txt", "file-backup-created", "EDIT"));

  // A move: the old path's start content is backed up before its deletion is reported.
  sh(ws_, "mv b.txt c.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "b.txt", "file-deleted"));
  ASSERT_TRUE(host->wait_for(ws_ / "c.txt", "file-backup-created", "NEW"));
  auto b = host->for_file(ws_ / "b.txt");
  // Fatal, as b[0] and b[1] are read next. The exact count also shows that the move gave one
  // backup and one deletion for the old path.
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].event, "file-backup-created");
  EXPECT_EQ(b[1].event, "file-deleted");
  // The whole payload is compared, so an added or missing field fails here too.
  EXPECT_EQ(b[1].payload, (json{{"sessionId", "session-os-1"}, {"filePath", (ws_ / "b.txt").string()},
                                {"isDeleted", true}, {"success", true}, {"source", "filewatcher"}}));
  EXPECT_EQ(backup_of(ws_ / "b.txt"), "start of b.txt\n");

  sh(ws_, "rm d.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "d.txt", "file-deleted"));
  auto d = host->for_file(ws_ / "d.txt");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].event, "file-backup-created");
  EXPECT_EQ(backup_of(ws_ / "d.txt"), "start of d.txt\n");

  // A tracked file rewritten past the size limit keeps its start bytes; a file of that size the
  // shadow copy does not hold is left out.
  sh(ws_, "head -c 300000 /dev/zero | tr '\\0' g > grow.txt && head -c 300000 /dev/zero > big-new.txt");
  // The new content is over the limit, but the backup needs the 14 old bytes from the shadow copy,
  // so the size of the file on disk must not stop it.
  ASSERT_TRUE(host->wait_for(ws_ / "grow.txt", "file-backup-created", "EDIT"));
  EXPECT_EQ(backup_of(ws_ / "grow.txt"), "start of grow\n");

  // Two writes half a second apart: one backup.
  sh(ws_, "echo one >> e.txt && sleep 0.5 && echo two >> e.txt");
  // This shows just that a backup came; that there was no second one is checked near the end, once
  // the other write has had ample time to be handled.
  ASSERT_TRUE(host->wait_for(ws_ / "e.txt", "file-backup-created", "EDIT"));

  // Whole components only: distance.ts is an ordinary file.
  sh(ws_, "echo x >> src/distance.ts");
  ASSERT_TRUE(host->wait_for(ws_ / "src/distance.ts", "file-backup-created", "EDIT"));

  // Editor leftovers, ignored files and a rewrite with the start content give nothing; a real
  // change right after the unchanged rewrite is not swallowed by the guard.
  sh(ws_, "echo x > .a.txt.swp && echo x > b.swp && echo x > notes.tmp.txt && echo x > c.tmp && "
          "echo x >> app.log && echo y >> node_modules/x.js && printf 'start of same.txt\\n' > same.txt");
  // The log line is the marker that the unchanged rewrite has been handled. Without this wait the
  // next write could fall into the same batch, and the unchanged case would not be tested.
  ASSERT_TRUE(eventually([&] { return logs.contains("[FileWatcher] ⏭️ Content unchanged, skipping backup"); }));
  // g.txt is written last, so its report tells that the watcher has got past the changes that must
  // stay silent.
  sh(ws_, "echo changed >> same.txt && echo x >> g.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "g.txt", "file-backup-created", "EDIT"));
  ASSERT_TRUE(host->wait_for(ws_ / "same.txt", "file-backup-created", "EDIT"));
  EXPECT_EQ(backup_of(ws_ / "same.txt"), "start of same.txt\n");

  // A little more time for a stray report before the checks that expect none.
  std::this_thread::sleep_for(300ms);
  for (const char* f : {".a.txt.swp", "b.swp", "notes.tmp.txt", "c.tmp", "app.log", "node_modules/x.js", "big-new.txt"}) {
    EXPECT_TRUE(host->for_file(ws_ / f).empty()) << f;
  }
  EXPECT_EQ(host->for_file(ws_ / "e.txt").size(), 1u);
  // One event in total: the rewrite with equal bytes gave nothing and the real change gave one
  // backup.
  EXPECT_EQ(host->for_file(ws_ / "same.txt").size(), 1u);
  // Backups are the owner's only.
  const auto perms = fs::status(home_ / ".quarn" / "projects").permissions();
  // The mask keeps the group and other bits, so the owner's own permissions are left open.
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  EXPECT_TRUE(service.stop_watching("session-os-1"));
  EXPECT_EQ(service.active_watcher_count(), 0u);
}

// Once stop_watching has returned nothing more reaches the page, also for changes whose batch
// was already on its way to the pool.
TEST_F(FileWatcherTest, NothingIsReportedAfterStop) {
  write_all(ws_ / "a.txt", "start\n");
  auto host = std::make_shared<RecordingHost>();
  FileWatcherService service;
  ASSERT_TRUE(start(service, host, "s-stop", ws_.string()));
  after_cooldown();
  // Hold the pool's two threads, so that the jobs of the changes below wait behind them.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  // One blocking job for each thread of the pool. With a single job the other thread would run the
  // watcher's jobs at once, and nothing would be waiting when the stop comes.
  for (int i = 0; i < 2; ++i) {
    asio::post(host->blocking_pool(), [&] {
      std::unique_lock l(gate_mu);
      gate_cv.wait(l, [&] { return open; });
    });
  }
  // Covers an edit, a new file and a deletion, so that each kind of report has a chance to slip
  // through after the stop.
  sh(ws_, "echo more >> a.txt && echo new > new.txt && rm a.txt");
  std::this_thread::sleep_for(kWatchDebounce * 3);  // the batch reaches the pool's queue
  // The gate is still closed here, so stop_watching must return without waiting for the queued
  // jobs; otherwise the test would hang.
  ASSERT_TRUE(service.stop_watching("s-stop"));
  // Must come after the stop has returned and before the gate opens: whatever the held-back jobs
  // emit is then recorded with after_stop set.
  host->mark_stopped();
  {
    // The flag changes under the mutex the waiting jobs use, so neither can miss the notification
    // between its test and its sleep.
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  sh(ws_, "echo again > again.txt");
  std::this_thread::sleep_for(kWatchDebounce * 3);
  // Drain the pool: a job posted now runs after the held-back ones.
  std::promise<void> drained;
  asio::post(host->blocking_pool(), [&] { drained.set_value(); });
  drained.get_future().wait();
  for (const auto& e : host->events()) EXPECT_FALSE(e.after_stop) << e.event << " " << e.payload.dump();
  EXPECT_EQ(service.active_watcher_count(), 0u);
}

TEST_F(FileWatcherTest, AFailedRestartKeepsTheRunningWatchAndASuccessfulOneReplacesIt) {
  const fs::path other = root_ / "ws2";
  fs::create_directories(other);
  write_all(ws_ / "a.txt", "start\n");
  write_all(other / "b.txt", "start\n");
  write_all(root_ / "plain-file", "x");
  auto host = std::make_shared<RecordingHost>();
  FileWatcherService service;
  ASSERT_TRUE(start(service, host, "s-restart", ws_.string()));
  // One path does not exist and the other is a regular file. Both are refused with an error, under
  // the session id that is already being watched.
  for (const fs::path& bad : {root_ / "missing", root_ / "plain-file"}) {
    auto failed = start(service, host, "s-restart", bad.string());
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("Workspace path")) << failed.error().message;
  }
  EXPECT_EQ(service.active_watcher_count(), 1u);
  after_cooldown();
  // The count alone would not show that the old watch still works, so a real change has to come
  // through it.
  sh(ws_, "echo more >> a.txt");
  ASSERT_TRUE(host->wait_for(ws_ / "a.txt", "file-backup-created", "EDIT"));

  // Same session, other folder: the count stays at one because the new watch takes the place of
  // the old.
  ASSERT_TRUE(start(service, host, "s-restart", other.string()));
  EXPECT_EQ(service.active_watcher_count(), 1u);
  after_cooldown();
  // Written before b.txt, whose report then serves as the marker that an old watch still running
  // would have had time to report this file.
  sh(ws_, "echo x > late.txt");
  sh(other, "echo more >> b.txt");
  ASSERT_TRUE(host->wait_for(other / "b.txt", "file-backup-created", "EDIT"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(host->for_file(ws_ / "late.txt").empty());
  service.stop_watching("s-restart");
  // Stopping a session that was never started is no error.
  EXPECT_TRUE(service.stop_watching("never-started"));
}

// The page confines paths lexically to the workspace path it opened: a workspace opened through a
// link has its files reported below the link, as the page gave it.
TEST_F(FileWatcherTest, AWorkspaceOpenedThroughALinkIsReportedBelowTheLink) {
  write_all(ws_ / "src" / "a.txt", "start of a\n");
  write_all(ws_ / "b.txt", "start of b\n");
  const fs::path link = root_ / "ws-link";
  fs::create_directory_symlink(ws_, link);
  auto host = std::make_shared<RecordingHost>();
  FileWatcherService service;
  ASSERT_TRUE(start(service, host, "s-link", link.string()));
  after_cooldown();
  // The shell works through the real path, so the watcher has to translate what it sees into paths
  // below the link.
  sh(ws_, "echo more >> src/a.txt && rm b.txt && echo new > n.txt");
  ASSERT_TRUE(host->wait_for(link / "src" / "a.txt", "file-backup-created", "EDIT"));
  ASSERT_TRUE(host->wait_for(link / "b.txt", "file-deleted"));
  ASSERT_TRUE(host->wait_for(link / "n.txt", "file-backup-created", "NEW"));
  for (const auto& e : host->events()) {
    const auto file = e.payload.value("filePath", "");
    // With the slash the prefix ends at a whole folder name. A path below the real folder fails,
    // as "ws/" is not "ws-link/".
    EXPECT_TRUE(file.starts_with(link.string() + "/")) << e.event << " " << file;
    // NEW backups are left out since they hold the new bytes. For an EDIT the stem gives the
    // expected text: src/a.txt has the stem "a", hence "start of a".
    if (e.payload.value("backupType", "") == "EDIT") {
      EXPECT_EQ(read_all(e.payload["backupFilePath"].get<std::string>()), "start of " + fs::path(file).stem().string() + "\n");
    }
  }
  service.stop_watching("s-link");
}

TEST_F(FileWatcherTest, OverflowAndWatchLimitReachThePage) {
  auto host = std::make_shared<RecordingHost>();
  // The handler is called directly with a context built by hand, as a real overflow or an
  // exhausted watch limit is hard to bring about in a test. No watch is started.
  auto context = std::make_shared<WatcherCallbackContext>();
  context->host = host;
  context->session_id = "s-errors";
  context->shadow = std::make_shared<SessionShadow>();
  service::testing::LogCapture logs;
  FileWatcherService::handle_watch_errors(
      context, {{platform::FsWatchErrorKind::Overflow, "inotify event queue overflowed: events were lost", {ws_}},
                {platform::FsWatchErrorKind::WatchLimit, "inotify watch limit reached", {ws_ / "gone"}},
                {platform::FsWatchErrorKind::Io, "cannot watch", {ws_}}});
  const auto events = host->events();
  // Three errors give two events: the Io error is logged but does not reach the page. The order of
  // the events follows that of the errors.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, "file-watcher-error");
  EXPECT_EQ(events[0].payload["kind"], "overflow");
  EXPECT_EQ(events[1].payload["kind"], "watch-limit");
  EXPECT_EQ(logs.matching("ERROR tarvel_lib::file_watcher [FileWatcher] ⚠️ Watch error: ").size(), 3u);
  // ws_/gone was not created, so only the second error adds this line; ws_ itself exists.
  EXPECT_EQ(logs.matching("Watched path no longer exists: " + (ws_ / "gone").string()).size(), 1u);
}

}  // namespace
}  // namespace quarn::tracking
