/*
 * Drives the tool-call-driven watcher against real files, links and permissions in a temporary
 * folder, with HOME pointed there so that backups land beside the workspace. A typical test writes
 * files, starts a session so that their starting content is copied, changes them as an agent
 * would, then announces and completes a tool call. The outcome is read from three places: the
 * events collected by a recording host, the backup files on disk, and captured log lines. The
 * order matters, because only what exists before the start counts as starting content.
 */
#include "quarn/tracking/acp_file_watcher.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarn/backup/backup_store.h"
#include "quarn/service/tests/log_capture.h"

using namespace quarn::tracking;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates missing parent folders first, so a test can name a deep path directly. An existing file
// is truncated, which is how the tests imitate an agent's edit.
void write_all(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Stands in for the application: it keeps each event in the order of arrival and reports success.
// The mutex lets a test read or clear the list while another thread emits.
class RecordingHost : public TrackingHost {
 public:
  base::Status emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  asio::thread_pool& blocking_pool() override { return pool_; }
  // Returns a copy made under the lock, so a caller can go on reading it after clear() has emptied
  // the list.
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
  // Declared last and therefore destroyed first: the pool's destructor joins its threads while the
  // mutex and the event list still exist.
  asio::thread_pool pool_{2};
};

// A temporary home (the backup store's root) and workspace for one test.
class AcpWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the six X characters in place.
    char pattern[] = "/tmp/quarn-acp-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // The watcher's keys are canonical paths. Resolving the folder here keeps the expected strings
    // equal to them even where /tmp is itself a link.
    dir_ = fs::canonical(pattern);
    home_ = dir_ / "home";
    ws_ = dir_ / "ws";
    fs::create_directories(home_);
    fs::create_directories(ws_);
    // Copied into a string before HOME is replaced, as the pointer from getenv need not stay valid
    // after setenv.
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    // The error code overload keeps a failed clean-up from throwing out of the fixture.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs `task` and every task it starts to completion.
  template <class T>
  T run(asio::awaitable<T> task) {
    // A fresh context for one task: run() below returns once the task is finished, so the test
    // goes on synchronously. An exception from the task is rethrown in the completion handler and
    // leaves through io.run(), which means that `out` is read only after it has been filled.
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    io.run();
    return std::move(*out);
  }
  // A separate overload because std::optional cannot hold void; exceptions travel the same way as
  // above.
  void run(asio::awaitable<void> task) {
    asio::io_context io;
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    io.run();
  }

  base::Status start(AcpFileWatcherService& service, const std::string& session, const fs::path& workspace) {
    return run(service.start_watching(session, workspace.string(), host_->blocking_pool()));
  }
  // Announces and completes one tool call.
  void complete(AcpFileWatcherService& service, const std::string& id, const std::string& kind,
                std::vector<std::string> locations, const std::string& session = "session-1") {
    // The update carries only the id and the status. Kind, locations and session must therefore be
    // in the cache before it is processed.
    service.cache_tool_call(id, kind, std::move(locations), session);
    run(service.process_tool_call_update(id, "completed", host_));
  }
  std::vector<fs::path> backups_of(const std::string& file, const std::string& session = "session-1") const {
    // Rebuilds the store's folder from the project id of ws_ and the hash of the file's path. It
    // finds backups only for a session started with ws_ itself, not through a link, and for the
    // path spelled as the event spells it.
    const auto folder = home_ / ".quarn/projects" / quarn::backup::project_id_for_workspace(ws_.string()) /
                        "fileHistory" / session / "object" / quarn::backup::file_path_hash(file);
    std::vector<fs::path> out;
    std::error_code ec;
    // With the error code, a folder that does not exist yields an empty list, so "no backup" needs
    // no special case. The order of the entries is unspecified; tests that expect several must not
    // rely on it.
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path());
    return out;
  }

  fs::path dir_, home_, ws_;
  std::optional<std::string> old_home_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  // Without a cooldown, a tool call completed right after the start is handled. With a longer one
  // it would be ignored, as CallsThatChangeNothingEndEarly shows.
  AcpFileWatcherService::Options no_cooldown_{.cooldown = std::chrono::milliseconds(0), .cache_capacity = 4096};
};

}  // namespace

// Sets up one file or folder for each reason to skip, so that each counter can be checked by
// itself. A new exclusion rule that catches one of these entries earlier would move a count from
// one field to another.
TEST_F(AcpWatcherTest, TheScanKeepsEligibleFilesAndCountsTheRest) {
  write_all(ws_ / ".git/config", "[core]\n");
  write_all(ws_ / "node_modules/pkg/index.js", "module.exports = 1;\n");
  write_all(ws_ / "image.png", "\x89PNG\r\n\x1a\n");
  write_all(ws_ / "big.txt", std::string(300'000, 'b'));
  // Exactly 256 KiB and still kept, so the size limit is inclusive; big.txt above lies beyond it.
  write_all(ws_ / "edge.txt", std::string(262'144, 'e'));
  // The length is given because the constructor from a plain literal would stop at the NUL. The
  // .txt ending lets the file pass the extension check, so that only its content can mark it as
  // binary.
  write_all(ws_ / "blob.dat.txt", std::string("head\0tail", 9));
  write_all(ws_ / "empty.txt", "");
  write_all(ws_ / "src/main.c", "int main() { return 0; }\n");
  // The rule has no slash, so it matches the last component at any depth, here src/a.generated.ts.
  write_all(ws_ / ".gitignore", "*.generated.ts\n");
  write_all(ws_ / "src/a.generated.ts", "x");
  write_all(ws_ / "server.log", "log");
  write_all(dir_ / "outside/secret.txt", "not ours");
  fs::create_symlink(dir_ / "outside/secret.txt", ws_ / "leak.txt");  // a file link leaving the root
  fs::create_symlink(dir_ / "outside", ws_ / "leakdir");              // a folder link leaving it
  fs::create_symlink(ws_ / "src/main.c", ws_ / "alias.c");            // a file link inside: its target
  fs::create_symlink(ws_, ws_ / "src/loop");                          // a cycle back to the root
  fs::create_directories(ws_ / "src/deeper");
  fs::create_symlink(ws_ / "src", ws_ / "src/deeper/up");             // a cycle inside the root

  quarn::service::testing::LogCapture log;
  AcpShadowCopy shadow;
  ScanStats stats;
  const auto rules = FileExclusion::for_workspace(ws_.string());
  ASSERT_TRUE(scan_shadow_copy(ws_.string(), rules, stats, shadow).has_value());

  std::set<std::string> keys;
  for (const auto& [k, v] : shadow) keys.insert(k);
  const std::set<std::string> expected{(ws_ / "edge.txt").string(), (ws_ / "empty.txt").string(),
                                       (ws_ / "src/main.c").string()};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(shadow.at((ws_ / "src/main.c").string()), "int main() { return 0; }\n");
  // alias.c leads to src/main.c, which is cached under its own path; the link adds neither a key
  // nor a count.
  EXPECT_EQ(stats.files_cached, 3u);
  // edge.txt gives 262144 bytes, src/main.c 25 and empty.txt none.
  EXPECT_EQ(stats.total_bytes, 262'144u + 25u);
  EXPECT_EQ(stats.size, 1u);
  EXPECT_EQ(stats.binary_ext, 1u);
  EXPECT_EQ(stats.binary_content, 1u);
  EXPECT_EQ(stats.gitignore, 1u);
  // The folder node_modules is counted once, not the files below it.
  EXPECT_EQ(stats.blacklist, 1u);
  EXPECT_EQ(stats.hidden, 2u);  // .git and .gitignore
  EXPECT_EQ(stats.pattern, 1u);
  EXPECT_EQ(stats.outside, 4u);  // two links out, the one back to the root, "src" once more
  // 300000 / 1024 is 292.97, and the message shows it cut down to 292.
  EXPECT_TRUE(log.contains("[AcpFileWatcher] ⏭️ Skipping large file (292 KB): " + (ws_ / "big.txt").string()));
  EXPECT_TRUE(log.contains("[AcpFileWatcher] ⏭️ Skipping (BlacklistedDirectory(\"node_modules\")): " +
                           (ws_ / "node_modules").string()));
}

// Follows one session through a start, two refused starts, a replacing start and a stop, checking
// the number of watched sessions along the way.
TEST_F(AcpWatcherTest, StartLogsTheCountersAndAFailedStartKeepsTheWatch) {
  write_all(ws_ / "a.txt", "alpha\n");
  write_all(ws_ / "node_modules/x.js", "x");
  AcpFileWatcherService service(no_cooldown_);
  quarn::service::testing::LogCapture log;
  ASSERT_TRUE(start(service, "session-1", ws_).has_value());
  // The six bytes of a.txt round to 0.00 MB.
  EXPECT_TRUE(log.contains("INFO tarvel_lib::acp_file_watcher [AcpFileWatcher] ✅ Initial scan complete: 1 files "
                           "cached (0.00 MB)"));
  EXPECT_TRUE(log.contains("[AcpFileWatcher] 📊 Exclusion stats: size=0, binary_ext=0, binary_content=0, "
                           "gitignore=0, blacklist=1, hidden=0, pattern=0"));
  EXPECT_EQ(service.active_watcher_count(), 1u);

  const std::pair<fs::path, std::string> failures[] = {
      {dir_ / "missing", "Workspace path does not exist: " + (dir_ / "missing").string()},
      {ws_ / "a.txt", "Workspace path is not a directory: " + (ws_ / "a.txt").string()},
  };
  // Taken before the refused starts: a bad path must be rejected before the session's existing
  // copy is touched, otherwise later edits would have no starting content to back up.
  const auto before = service.shadow_copy("session-1");
  for (const auto& [path, text] : failures) {
    auto r = start(service, "session-1", path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, text);
    EXPECT_EQ(service.shadow_copy("session-1"), before);
  }
  // A second start replaces the copy; the session is counted once.
  write_all(ws_ / "b.txt", "beta\n");
  ASSERT_TRUE(start(service, "session-1", ws_).has_value());
  // a.txt and b.txt; node_modules/x.js stays excluded in the second scan too.
  EXPECT_EQ(service.shadow_copy("session-1")->size(), 2u);
  EXPECT_EQ(service.active_watcher_count(), 1u);
  service.stop_watching("session-1");
  EXPECT_EQ(service.active_watcher_count(), 0u);
}

// Takes one session through the kinds of change in turn. The steps build on each other: the number
// of backups of a.txt carries over from one edit to the next, while the events are cleared between
// steps.
TEST_F(AcpWatcherTest, CompletedEditsDeletesAndMovesBackUpTheStartingContent) {
  const auto a = ws_ / "a.txt";
  const auto gone = ws_ / "gone.txt";
  const auto moved_from = ws_ / "from.txt";
  write_all(a, "original a\n");
  write_all(gone, "will be deleted\n");
  write_all(moved_from, "moving\n");
  write_all(ws_ / "same.txt", "unchanged\n");
  AcpFileWatcherService service(no_cooldown_);
  ASSERT_TRUE(start(service, "session-1", ws_).has_value());

  // An edit: one backup with the starting bytes, one EDIT event.
  write_all(a, "changed by the agent\n");
  complete(service, "toolu_edit_1", "edit", {a.string()});
  auto backups = backups_of(a.string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_all(backups[0]), "original a\n");
  // Backups hold the user's file contents, so the file is readable and writable by its owner only
  // (0600), and the projects folder is closed to others (0700).
  EXPECT_EQ(fs::status(backups[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(home_ / ".quarn/projects").permissions() & fs::perms::all, fs::perms::owner_all);
  auto events = host_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "file-backup-created");
  // Compares the whole payload, so an added, missing or renamed field fails here as well.
  EXPECT_EQ(events[0].second, json({{"sessionId", "session-1"},
                                    {"filePath", a.string()},
                                    {"toolCallId", "toolu_edit_1"},
                                    {"backupType", "EDIT"},
                                    {"backupFilePath", backups[0].string()},
                                    {"success", true},
                                    {"source", "acp_filewatcher"}}));

  // A second edit backs up the starting content again; one that restores it gives nothing.
  host_->clear();
  write_all(a, "changed again\n");
  complete(service, "toolu_edit_2", "edit", {a.string()});
  backups = backups_of(a.string());
  ASSERT_EQ(backups.size(), 2u);
  // Both backups hold the content from the start of the session. The first edit did not move the
  // reference forward, so the second backup is not "changed by the agent".
  for (const auto& b : backups) EXPECT_EQ(read_all(b), "original a\n");
  host_->clear();
  write_all(a, "original a\n");
  // a.txt is back at its starting bytes and same.txt never changed. The comparison is by content,
  // so neither the rewrite nor being named in the call is enough for a backup.
  complete(service, "toolu_edit_3", "edit", {a.string(), (ws_ / "same.txt").string()});
  EXPECT_TRUE(host_->events().empty());
  EXPECT_EQ(backups_of(a.string()).size(), 2u);

  // A delete: the starting content is kept before the deletion is reported.
  host_->clear();
  fs::remove(gone);
  complete(service, "toolu_rm", "delete", {gone.string()});
  backups = backups_of(gone.string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_all(backups[0]), "will be deleted\n");
  events = host_->events();
  // Two events in a fixed order: by the time the page hears of the deletion, it already knows the
  // backup to restore from.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "file-backup-created");
  EXPECT_EQ(events[0].second["backupFilePath"], backups[0].string());
  EXPECT_EQ(events[1].first, "file-deleted");
  EXPECT_EQ(events[1].second, json({{"sessionId", "session-1"},
                                    {"filePath", gone.string()},
                                    {"isDeleted", true},
                                    {"success", true},
                                    {"source", "acp_filewatcher"}}));

  // A move: the old path as a delete, the new one as a new file.
  host_->clear();
  const auto moved_to = ws_ / "to.txt";
  fs::rename(moved_from, moved_to);
  complete(service, "toolu_mv", "move", {moved_from.string(), moved_to.string()});
  ASSERT_EQ(backups_of(moved_from.string()).size(), 1u);
  EXPECT_EQ(read_all(backups_of(moved_from.string())[0]), "moving\n");
  events = host_->events();
  std::set<std::string> seen;
  // A deletion carries no backupType, so value() gives an empty string and the expected text has
  // two spaces after "file-deleted". The set leaves the order of the events open.
  for (const auto& [name, payload] : events) seen.insert(name + " " + payload.value("backupType", "") + " " +
                                                         payload["filePath"].get<std::string>());
  EXPECT_EQ(seen, (std::set<std::string>{"file-backup-created EDIT " + moved_from.string(),
                                         "file-deleted  " + moved_from.string(),
                                         "file-backup-created NEW " + moved_to.string()}));

  // A new file: the store copies what is there.
  host_->clear();
  // Neither the file nor its folder existed at the start, so there is no starting content and the
  // backup holds the new bytes instead.
  const auto fresh = ws_ / "new/file.ts";
  write_all(fresh, "export {};\n");
  complete(service, "toolu_new", "edit", {fresh.string()});
  events = host_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["backupType"], "NEW");
  EXPECT_EQ(read_all(events[0].second["backupFilePath"].get<std::string>()), "export {};\n");
}

// The calls are announced as edits, yet a location that cannot be examined is reported as deleted.
// Only the file that was in the copy at the start also gets a backup; for the others there is
// nothing to keep.
TEST_F(AcpWatcherTest, ALocationWhoseMetadataCannotBeReadCountsAsDeleted) {
  write_all(ws_ / "d/watched.txt", "starting content\n");
  AcpFileWatcherService service(no_cooldown_);
  ASSERT_TRUE(start(service, "session-1", ws_).has_value());
  // After the start: a folder that is a link to itself, a watched file's folder turned into one,
  // and a name longer than a folder entry may be.
  fs::create_symlink(ws_ / "loop", ws_ / "loop");
  // The real folder has to go before a link of the same name can take its place. The copy from the
  // start still holds watched.txt.
  fs::remove_all(ws_ / "d");
  fs::create_symlink(ws_ / "d", ws_ / "d");
  struct Case {
    const char* name;
    fs::path location;
    std::vector<std::string> events;  // "<event> <backupType>" in order
  };
  // The long name has 300 + 4 characters, above the 255 bytes that Linux file systems commonly
  // allow for one entry.
  std::vector<Case> cases = {
      {"through a link loop", ws_ / "loop/f.txt", {"file-deleted "}},
      {"a watched file behind a link loop", ws_ / "d/watched.txt", {"file-backup-created EDIT", "file-deleted "}},
      {"a name too long", ws_ / (std::string(300, 'n') + ".txt"), {"file-deleted "}},
  };
  if (::geteuid() != 0) {  // the superuser is refused nothing
    // Written after the start, so it is not in the copy, and the case expects a deletion event
    // without a backup.
    write_all(ws_ / "locked/f.txt", "x");
    ::chmod((ws_ / "locked").c_str(), 0);
    cases.push_back({"a refused access", ws_ / "locked/f.txt", {"file-deleted "}});
  }
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->clear();
    // A new id per case keeps the calls apart in the cache.
    complete(service, "toolu_meta_" + std::to_string(n++), "edit", {c.location.string()});
    std::vector<std::string> got;
    for (const auto& [event, payload] : host_->events()) {
      got.push_back(event + " " + payload.value("backupType", ""));
      EXPECT_EQ(payload["filePath"], c.location.string());
    }
    EXPECT_EQ(got, c.events);
  }
  // Access is given back so that TearDown can empty and remove the folder.
  if (::geteuid() != 0) ::chmod((ws_ / "locked").c_str(), 0700);
  const auto backups = backups_of((ws_ / "d/watched.txt").string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(read_all(backups[0]), "starting content\n");
}

// Starts the session through a link and then names files in many spellings. Accepted ones must all
// lead to the one canonical entry of a.txt; refused ones must leave neither an event nor a backup.
TEST_F(AcpWatcherTest, LocationsAreConfinedToTheWorkspaceAndFindTheirCanonicalEntry) {
  const auto a = ws_ / "a.txt";
  write_all(a, "original\n");
  write_all(dir_ / "outside/o.txt", "outside\n");
  write_all(ws_ / "node_modules/dep/x.js", "dep\n");
  fs::create_symlink(dir_ / "outside", ws_ / "escape");
  fs::create_symlink(ws_, dir_ / "ws-link");
  AcpFileWatcherService service(no_cooldown_);
  // Started through a link to the workspace: the keys are canonical all the same.
  ASSERT_TRUE(start(service, "session-1", dir_ / "ws-link").has_value());
  ASSERT_TRUE(service.shadow_copy("session-1")->contains(a.string()));

  // All three files really change, so a refused location stays silent because of where it lies,
  // not because its content is the same.
  write_all(a, "edited\n");
  write_all(dir_ / "outside/o.txt", "edited outside\n");
  write_all(ws_ / "node_modules/dep/x.js", "edited dep\n");
  quarn::service::testing::LogCapture log;
  struct Case {
    std::string location;
    const char* backup_type;  // nullptr: refused or ignored, no event
  };
  // The folder "sub" does not exist, so "sub/../a.txt" has to be reduced as text before it can be
  // found. The third spelling starts with two slashes and has two more inside. "escape" is a link,
  // so locations through it look inside the workspace by name but resolve outside it. The last
  // entry is the workspace folder itself, which is no file.
  const Case cases[] = {
      {"./a.txt", "EDIT"},
      {(ws_ / "sub/../a.txt").string(), "EDIT"},
      {"/" + (dir_ / "ws-link//a.txt").string(), "EDIT"},
      {(dir_ / "outside/o.txt").string(), nullptr},
      {"../outside/o.txt", nullptr},
      {(ws_ / "escape/o.txt").string(), nullptr},
      {(dir_ / "ws-link/escape/o.txt").string(), nullptr},
      {"escape/../../outside/o.txt", nullptr},
      {(ws_ / "node_modules/dep/x.js").string(), nullptr},
      {(dir_ / "ws-link").string(), nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    host_->clear();
    complete(service, "toolu_" + std::to_string(n++), "edit", {c.location});
    const auto events = host_->events();
    if (c.backup_type == nullptr) {
      EXPECT_TRUE(events.empty()) << c.location;
    } else {
      ASSERT_EQ(events.size(), 1u) << c.location;
      EXPECT_EQ(events[0].second["backupType"], c.backup_type) << c.location;
      // However the agent named it, the page hears of the file below the workspace path it gave.
      EXPECT_EQ(events[0].second["filePath"], (dir_ / "ws-link/a.txt").string()) << c.location;
    }
  }
  EXPECT_EQ(read_all(dir_ / "outside/o.txt"), "edited outside\n");
  // The message names the workspace by its canonical path although the session was started through
  // a link.
  EXPECT_TRUE(log.contains("[AcpFileWatcher] 🚫 Ignoring file outside the workspace " + ws_.string() + ": " +
                           (ws_ / "escape/o.txt").string()));
  EXPECT_TRUE(log.contains("[AcpFileWatcher] 🚫 Ignoring file (BlacklistedDirectory(\"node_modules\")): " +
                           (ws_ / "node_modules/dep/x.js").string()));
  // Nothing outside the workspace's project was written.
  std::size_t files = 0;
  // Adds one for each regular file anywhere below the projects folder, so a backup written for a
  // refused location would raise the total.
  for (const auto& e : fs::recursive_directory_iterator(home_ / ".quarn/projects")) files += e.is_regular_file();
  // One backup for each of the three accepted spellings of a.txt.
  EXPECT_EQ(files, 3u);
}

// The page confines paths lexically to the workspace path it opened: each event names the file
// below that path as given, whichever way the agent wrote it and whatever links lie on the way.
TEST_F(AcpWatcherTest, EventsNameFilesBelowTheWorkspacePathAsGiven) {
  write_all(ws_ / "src/a.txt", "a start\n");
  write_all(ws_ / "gone.txt", "gone start\n");
  fs::create_symlink(ws_ / "src", ws_ / "src-link");  // a folder link inside the workspace
  fs::create_symlink(ws_, dir_ / "ws-link");
  const auto link = dir_ / "ws-link";
  struct Start {
    const char* name;
    std::string workspace;  // as the page gives it
    fs::path below;         // where the page expects the files
  };
  // The same files are reached in three ways; `below` is the prefix the events must carry, and the
  // trailing slash must not show up in it.
  const Start starts[] = {
      {"the canonical path", ws_.string(), ws_},
      {"a link to the workspace", link.string(), link},
      {"a link, with a trailing slash", link.string() + "/", link},
  };
  int n = 0;
  for (const auto& s : starts) {
    SCOPED_TRACE(s.name);
    // Puts back what the previous round edited and deleted, so that every round starts from the
    // same content.
    write_all(ws_ / "src/a.txt", "a start\n");
    write_all(ws_ / "gone.txt", "gone start\n");
    // Left over from an earlier round, it would be scanned as starting content and could no longer
    // count as NEW.
    fs::remove(ws_ / "new.txt");
    AcpFileWatcherService service(no_cooldown_);
    ASSERT_TRUE(run(service.start_watching("session-1", s.workspace, host_->blocking_pool())).has_value());
    host_->clear();
    write_all(ws_ / "src/a.txt", "a edited\n");
    write_all(ws_ / "new.txt", "new\n");
    fs::remove(ws_ / "gone.txt");
    // An edit named through the canonical path, through the inner folder link, relatively; a new
    // file; a deletion.
    complete(service, "toolu_e" + std::to_string(n), "edit", {(ws_ / "src/a.txt").string()});
    complete(service, "toolu_l" + std::to_string(n), "edit", {(link / "src-link/a.txt").string()});
    // One call with two locations: both are relative, and each gives its own event.
    complete(service, "toolu_r" + std::to_string(n), "edit", {"src/./a.txt", "new.txt"});
    complete(service, "toolu_d" + std::to_string(n), "delete", {(ws_ / "gone.txt").string()});
    ++n;
    // A multiset, because three of the six expected lines are the same: the edit of a.txt is
    // reported once for each of its three spellings, and a plain set would hide a lost or doubled
    // event.
    std::multiset<std::string> got;
    for (const auto& [event, payload] : host_->events()) {
      got.insert(event + " " + payload.value("backupType", "") + " " + payload["filePath"].get<std::string>());
    }
    const auto a = (s.below / "src/a.txt").string();
    const auto gone = (s.below / "gone.txt").string();
    EXPECT_EQ(got, (std::multiset<std::string>{"file-backup-created EDIT " + a, "file-backup-created EDIT " + a,
                                                "file-backup-created EDIT " + a,
                                                "file-backup-created NEW " + (s.below / "new.txt").string(),
                                                "file-backup-created EDIT " + gone, "file-deleted  " + gone}));
    // Every backup holds the starting bytes and lies in the project of the path as given.
    for (const auto& [event, payload] : host_->events()) {
      // Backups of type NEW are left out, as they hold the new bytes and not the starting ones.
      if (event != "file-backup-created" || payload["backupType"] != "EDIT") continue;
      const auto backup = payload["backupFilePath"].get<std::string>();
      // The project id is computed from the string given at the start, including a link or
      // trailing slash, not from the canonical path.
      EXPECT_TRUE(backup.starts_with((home_ / ".quarn/projects" / quarn::backup::project_id_for_workspace(s.workspace))
                                         .string()))
          << backup;
      EXPECT_EQ(read_all(backup), payload["filePath"] == gone ? "gone start\n" : "a start\n");
    }
  }
}

// Each case stops at a different check, told apart by its log line, and none may leave an event or
// a backup.
TEST_F(AcpWatcherTest, CallsThatChangeNothingEndEarly) {
  const auto a = ws_ / "a.txt";
  write_all(a, "original\n");
  // An hour cannot pass during the test, so a call that gets as far as the cooldown is sure to be
  // ignored.
  AcpFileWatcherService patient({.cooldown = std::chrono::hours(1), .cache_capacity = 16});
  ASSERT_TRUE(start(patient, "session-1", ws_).has_value());
  // The content really differs, so a case that slipped past its check would produce a backup.
  write_all(a, "edited\n");
  quarn::service::testing::LogCapture log;
  struct Case {
    const char* kind;
    const char* status;
    const char* session;
    const char* line;
  };
  // The status is compared exactly: "Completed" with a capital does not count as completed. The
  // fifth case is right in kind, status and session, so only the cooldown holds it back.
  const Case cases[] = {
      {"edit", "Completed", "session-1", "[AcpFileWatcher] ⏭️ Skipping non-completed tool call: status=Completed"},
      {"edit", "in_progress", "session-1", "[AcpFileWatcher] ⏭️ Skipping non-completed tool call: status=in_progress"},
      {"read", "completed", "session-1", "[AcpFileWatcher] ⏭️ Skipping non-file-modifying tool call: kind=read"},
      {"execute", "completed", "session-1", "[AcpFileWatcher] ⏭️ Skipping non-file-modifying tool call: kind=execute"},
      {"edit", "completed", "session-1", "[AcpFileWatcher] ⏸️ Cooldown: Ignoring tool call "},
      {"edit", "completed", "not-watched", "[AcpFileWatcher] ⚠️ No workspace path found for session"},
  };
  for (const auto& c : cases) {
    log.clear();
    // The same id is announced again in every round; the new entry replaces the old one, so each
    // case runs with its own kind and session.
    patient.cache_tool_call("toolu_x", c.kind, {a.string()}, c.session);
    run(patient.process_tool_call_update("toolu_x", c.status, host_));
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  log.clear();
  run(patient.process_tool_call_update("never-announced", "completed", host_));
  // The log shows only the last eight characters of an id, here "nnounced" from "never-announced".
  EXPECT_TRUE(log.contains("[AcpFileWatcher] ⏭️ No cached tool_call found for: nnounced"));
  // The host is never cleared in this test, so these two checks cover all the calls above.
  EXPECT_TRUE(host_->events().empty());
  EXPECT_TRUE(backups_of(a.string()).empty());
}

TEST_F(AcpWatcherTest, TheToolCallCacheIsBoundedAndClearedPerSession) {
  AcpFileWatcherService service({.cooldown = std::chrono::milliseconds(0), .cache_capacity = 3});
  // Even numbers belong to s2 and odd ones to s1. Five entries go into room for three, so the
  // oldest have to make way.
  for (int i = 0; i < 5; ++i) service.cache_tool_call("t" + std::to_string(i), "edit", {"/x"}, i % 2 ? "s1" : "s2");
  EXPECT_EQ(service.cached_tool_call_count(), 3u);
  EXPECT_FALSE(service.cached_tool_call("t0") && service.cached_tool_call("t1"));
  EXPECT_TRUE(service.cached_tool_call("t4").has_value());
  // Announcing an id again replaces it and makes it the newest.
  service.cache_tool_call("t2", "move", {"/a", "/b"}, "s2");
  // t2 was just announced again and is the newest, so t5 does not push it out. Had it kept its old
  // place, it would have been the next to go.
  service.cache_tool_call("t5", "edit", {"/y"}, "s1");
  EXPECT_EQ(service.cached_tool_call("t2"), (CachedToolCall{"move", {"/a", "/b"}, "s2"}));
  // Stopping s2 drops its calls t2 and t4, while t5 of s1 stays. The session never had a watch, so
  // the cache is cleared without one.
  service.stop_watching("s2");
  EXPECT_FALSE(service.cached_tool_call("t2").has_value());
  EXPECT_FALSE(service.cached_tool_call("t4").has_value());
  EXPECT_TRUE(service.cached_tool_call("t5").has_value());
}

// Pins that the tail is counted in characters, eight unless a number is given, and that a shorter
// id comes back whole.
TEST(IdTail, KeepsTheLastCharacters) {
  EXPECT_EQ(id_tail("abcde"), "abcde");
  EXPECT_EQ(id_tail("0123456789ab"), "456789ab");
  // Two letters and eight two-byte characters: the result keeps all eight, 16 bytes. Counting
  // bytes would have kept only four of them, and an odd count could cut one in half.
  EXPECT_EQ(id_tail("xx\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(id_tail("0123456789abcdef", 12), "456789abcdef");
}
