// Recursive watches against real shell activity in temporary folders, beside `inotifywait -m -r`
// (inotify-tools) watching the same folder. Waits have generous deadlines; the tests assert what
// is reported, never how fast.
#include "platform/fs_watch.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process_job.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "fs-watch-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
  }
};

void sh(const fs::path& cwd, const std::string& script) {
  const std::string cmd = "cd '" + cwd.string() + "' && " + script;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// What a watch delivered, with waits on it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<FsEvent>> batches;
  std::vector<FsWatchError> errors;
  std::function<void()> inside_callback;  // runs in the first event callback
  std::atomic<bool> in_callback{false};
  std::chrono::milliseconds slow{0};  // how long each event callback takes

  FsWatch::OnEvents on_events() {
    return [this](std::vector<FsEvent> batch) {
      in_callback = true;
      std::this_thread::sleep_for(slow);
      if (inside_callback) {
        auto f = std::move(inside_callback);
        inside_callback = nullptr;
        f();
      }
      std::lock_guard l(mu);
      batches.push_back(std::move(batch));
      in_callback = false;
      cv.notify_all();
    };
  }
  FsWatch::OnErrors on_errors() {
    return [this](std::vector<FsWatchError> batch) {
      std::lock_guard l(mu);
      for (auto& e : batch) errors.push_back(std::move(e));
      cv.notify_all();
    };
  }
  std::vector<FsEvent> events() {
    std::lock_guard l(mu);
    std::vector<FsEvent> out;
    for (auto& b : batches) out.insert(out.end(), b.begin(), b.end());
    return out;
  }
  bool has(const FsEvent& want) {
    for (const auto& e : events()) {
      if (e.kind == want.kind && e.paths == want.paths) return true;
    }
    return false;
  }
  bool wait_for(const FsEvent& want) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (has(want)) return true;
      std::unique_lock l(mu);
      cv.wait_for(l, 20ms);
    }
    return false;
  }
  bool wait_for_error(FsWatchErrorKind kind) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 20s, [&] {
      for (const auto& e : errors)
        if (e.kind == kind) return true;
      return false;
    });
  }
};

// `inotifywait -m -r` on a folder: its lines "<EVENTS>|<path>".
struct InotifyWait {
  std::shared_ptr<quarn_platform::ProcessJob> job;
  quarn_platform::ChildPipes pipes;
  std::string buffered;

  explicit InotifyWait(const fs::path& dir) {
    quarn_platform::ProcessSpec spec{"inotifywait", {"-m", "-r", "--format", "%e|%w%f", dir.string()},
                                     {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}}, std::nullopt};
    auto started = quarn_platform::ProcessJob::start(spec, pipes);
    EXPECT_TRUE(started.has_value());
    if (!started) return;
    job = *started;
    // It says so on standard error once every watch is set.
    std::string err;
    char c;
    while (err.find("Watches established") == std::string::npos && ::read(pipes.stderr_fd, &c, 1) == 1) err += c;
  }
  ~InotifyWait() {
    if (job) (void)job->terminate();
    for (int fd : {pipes.stdin_fd, pipes.stdout_fd, pipes.stderr_fd})
      if (fd >= 0) ::close(fd);
  }
  // The lines seen until one holds `last` (or the deadline passes).
  std::vector<std::string> lines_until(const std::string& last) {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        out.push_back(buffered.substr(0, nl));
        buffered.erase(0, nl + 1);
        if (out.back().find(last) != std::string::npos) return out;
      }
      pollfd p{pipes.stdout_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char buf[4096];
        const ssize_t n = ::read(pipes.stdout_fd, buf, sizeof buf);
        if (n <= 0) break;
        buffered.append(buf, static_cast<std::size_t>(n));
      }
    }
    return out;
  }
};

struct ShellCase {
  const char* name;
  const char* script;  // run in the watched folder, which holds a.txt and sub/ (with sub/s.txt)
  std::vector<std::pair<FsEventKind, std::vector<std::string>>> expected;  // paths relative to it
  const char* inotifywait_last;  // what inotifywait reports last for the script (its own wording)
};

TEST(FsWatch, ReportsShellActivityAsInotifywaitSeesIt) {
  using K = FsEventKind;
  const std::vector<ShellCase> cases = {
      {"append", "echo more >> a.txt", {{K::Modify, {"a.txt"}}}, "MODIFY|"},
      {"new then change", "echo x > n.txt && echo y >> n.txt", {{K::Create, {"n.txt"}}, {K::Modify, {"n.txt"}}},
       "MODIFY|"},
      {"rename", "mv a.txt b.txt", {{K::Rename, {"a.txt", "b.txt"}}}, "MOVED_TO|"},
      {"remove", "rm a.txt", {{K::Remove, {"a.txt"}}}, "DELETE|"},
      {"chmod", "chmod 600 a.txt", {{K::Metadata, {"a.txt"}}}, "ATTRIB|"},
      {"moved out", "mv a.txt ../out-of-tree.txt", {{K::RenameFrom, {"a.txt"}}}, "MOVED_FROM|"},
      {"moved in", "echo x > ../into.txt && mv ../into.txt in.txt", {{K::RenameTo, {"in.txt"}}}, "MOVED_TO|"},
      {"new folders at once", "mkdir -p d1/d2 && echo x > d1/d2/f.txt",
       {{K::Create, {"d1"}}, {K::Create, {"d1/d2/f.txt"}}}, "CREATE,ISDIR|"},
      {"file in a new folder later", "mkdir d && sleep 0.2 && echo x > d/late.txt",
       {{K::Create, {"d"}}, {K::Create, {"d/late.txt"}}}, "d/late.txt"},
      {"renamed folder keeps its watch", "mv sub sub2 && sleep 0.2 && echo x >> sub2/s.txt",
       {{K::Rename, {"sub", "sub2"}}, {K::Modify, {"sub2/s.txt"}}}, "sub2/s.txt"},
      {"nested file", "echo x >> sub/s.txt", {{K::Modify, {"sub/s.txt"}}}, "MODIFY|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    const fs::path dir = outer.path / "ws";
    fs::create_directories(dir / "sub");
    write_file(dir / "a.txt", "start\n");
    write_file(dir / "sub" / "s.txt", "start\n");
    InotifyWait peer(dir);
    Recorder rec;
    auto watch = FsWatch::start(dir, {}, rec.on_events(), rec.on_errors());
    ASSERT_TRUE(watch.has_value()) << watch.error().message;
    sh(dir, c.script);
    for (const auto& [kind, rel] : c.expected) {
      FsEvent want{kind, {}, false};
      for (const auto& r : rel) want.paths.push_back(dir / r);
      EXPECT_TRUE(rec.wait_for(want)) << describe(want);
    }
    const auto seen = peer.lines_until(c.inotifywait_last);
    ASSERT_FALSE(seen.empty());
    // Every path that inotifywait names, we name too (folders' own OPEN/ACCESS aside, which we do
    // not ask for).
    std::set<std::string> ours;
    for (const auto& e : rec.events())
      for (const auto& p : e.paths) ours.insert(p.string());
    for (const auto& line : seen) {
      const auto bar = line.find('|');
      const std::string events = line.substr(0, bar), path = line.substr(bar + 1);
      if (events.find("OPEN") != std::string::npos || events.find("ACCESS") != std::string::npos ||
          events.find("CLOSE") != std::string::npos)
        continue;
      std::string p = path;
      if (!p.empty() && p.back() == '/') p.pop_back();
      EXPECT_TRUE(ours.count(p)) << "inotifywait saw " << line;
    }
    EXPECT_TRUE(rec.errors.empty());
  }
}

TEST(FsWatch, FoldersMovedOutAreNoLongerWatchedAndLinksAreNotFollowed) {
  TempDir outer;
  const fs::path dir = outer.path / "ws";
  fs::create_directories(dir / "sub");
  fs::create_directories(outer.path / "elsewhere");
  fs::create_directory_symlink(outer.path / "elsewhere", dir / "link");
  Recorder rec;
  auto watch = FsWatch::start(dir, {}, rec.on_events(), rec.on_errors());
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_EQ((*watch)->watched_folders(), 2u);  // the root and sub, not the link's target
  sh(dir, "mv sub ../gone && echo x > ../gone/f.txt && echo x > ../elsewhere/f.txt && echo x > marker.txt");
  ASSERT_TRUE(rec.wait_for({FsEventKind::Create, {dir / "marker.txt"}, false}));
  EXPECT_TRUE(rec.has({FsEventKind::RenameFrom, {dir / "sub"}, true}));
  for (const auto& e : rec.events()) {
    for (const auto& p : e.paths) EXPECT_EQ(p.filename() == "f.txt", false) << describe(e);
  }
  EXPECT_EQ((*watch)->watched_folders(), 1u);
}

TEST(FsWatch, ANonRecursiveWatchTakesOneWatchAndReportsTheRootsOwnEntries) {
  TempDir outer;
  const fs::path dir = outer.path / "home";
  fs::create_directories(dir / "a" / "b" / "c");
  fs::create_directories(dir / "d");
  Recorder rec;
  FsWatchOptions options;
  options.recursive = false;
  auto watch = FsWatch::start(dir, options, rec.on_events(), rec.on_errors());
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  EXPECT_EQ((*watch)->watched_folders(), 1u);
  // Writes below the root, a folder made at the root and a file written into it: only the
  // root's own entries are reported, and the new folder is not watched.
  sh(dir, "echo x > a/b/c/deep.txt && echo x > d/inner.txt && mkdir e && echo x > e/new.txt && echo x > top.txt");
  ASSERT_TRUE(rec.wait_for({FsEventKind::Create, {dir / "top.txt"}, false}));
  EXPECT_TRUE(rec.has({FsEventKind::Create, {dir / "e"}, true}));
  for (const auto& e : rec.events()) {
    for (const auto& p : e.paths) EXPECT_EQ(p.parent_path(), dir) << describe(e);
  }
  EXPECT_EQ((*watch)->watched_folders(), 1u);
}

TEST(FsWatch, DebounceFoldsRepeatsIntoOneSettledEvent) {
  // Five appends 30 ms apart fold into one event under a 200 ms debounce. The test makes the
  // appends itself and measures the gaps between them: on a loaded machine a gap can stretch past
  // the debounce (a shell's `sleep 0.03` once took longer), and a round with such a gap says nothing
  // about folding, so it is made again. Gaps under half the debounce leave the watch's thread a
  // margin of its own.
  constexpr auto kDebounce = 200ms;
  for (int round = 1; round <= 5; ++round) {
    TempDir dir;
    write_file(dir.path / "a.txt", "start\n");
    Recorder rec;
    auto watch = FsWatch::start(dir.path, {.debounce = kDebounce}, rec.on_events(), rec.on_errors());
    ASSERT_TRUE(watch.has_value());
    auto widest = std::chrono::steady_clock::duration::zero();
    auto last = std::chrono::steady_clock::now();
    for (int i = 1; i <= 5; ++i) {
      if (i > 1) std::this_thread::sleep_for(30ms);
      std::ofstream(dir.path / "a.txt", std::ios::app) << i << "\n";
      const auto now = std::chrono::steady_clock::now();
      if (i > 1) widest = std::max(widest, now - last);
      last = now;
    }
    write_file(dir.path / "marker.txt", "x");
    ASSERT_TRUE(rec.wait_for({FsEventKind::Create, {dir.path / "marker.txt"}, false}));
    ASSERT_TRUE(rec.wait_for({FsEventKind::Modify, {dir.path / "a.txt"}, false}));
    if (widest >= kDebounce / 2) {
      std::cerr << "round " << round << ": appends "
                << std::chrono::duration_cast<std::chrono::milliseconds>(widest).count()
                << " ms apart, made again\n";
      continue;
    }
    int modifies = 0;
    for (const auto& e : rec.events())
      if (e.kind == FsEventKind::Modify && e.paths.front().filename() == "a.txt") ++modifies;
    EXPECT_EQ(modifies, 1);
    return;
  }
  FAIL() << "in no round were the appends made within half the debounce of each other";
}

// After stop() has returned nothing is delivered, though a writer keeps changing the tree, and a
// callback that was running when stop() was called has finished; stop() also works from inside a
// callback, and a second stop() is harmless.
TEST(FsWatch, NothingIsDeliveredAfterStopReturns) {
  for (const auto debounce : {0ms, 200ms}) {
    SCOPED_TRACE(debounce.count());
    TempDir dir;
    Recorder rec;
    rec.slow = 100ms;
    auto watch = FsWatch::start(dir.path, {.debounce = debounce}, rec.on_events(), rec.on_errors());
    ASSERT_TRUE(watch.has_value());
    std::atomic<bool> writing{true};
    // New names only: a path that keeps changing would never settle under a debounce.
    std::thread writer([&] {
      for (int i = 0; writing.load() && i < 20000; ++i) {
        write_file(dir.path / ("w" + std::to_string(i)), "x");
        std::this_thread::sleep_for(1ms);
      }
    });
    struct Join {
      std::atomic<bool>& flag;
      std::thread& t;
      ~Join() {
        flag = false;
        if (t.joinable()) t.join();
      }
    } join{writing, writer};
    ASSERT_TRUE(rec.wait_for({FsEventKind::Create, {dir.path / "w3"}, false}));
    while (!rec.in_callback.load()) std::this_thread::sleep_for(1ms);
    (*watch)->stop();
    const std::size_t at_stop = rec.events().size();
    std::this_thread::sleep_for(300ms);  // longer than a debounce period: a late batch would show
    writing = false;
    writer.join();
    EXPECT_EQ(rec.events().size(), at_stop);
    (*watch)->stop();
  }
  TempDir dir;
  Recorder rec;
  // The callback runs on the watch's thread and is ordered after the assignment below only through
  // the file system, which a race detector cannot see: the lock orders them for it.
  std::mutex watch_mutex;
  std::unique_ptr<FsWatch> watch;
  rec.inside_callback = [&] {  // destroys the watch on its own thread
    std::lock_guard lock(watch_mutex);
    watch.reset();
  };
  auto started = FsWatch::start(dir.path, {}, rec.on_events(), rec.on_errors());
  ASSERT_TRUE(started.has_value());
  {
    std::lock_guard lock(watch_mutex);
    watch = std::move(*started);
  }
  sh(dir.path, "echo x > one.txt");
  ASSERT_TRUE(rec.wait_for({FsEventKind::Create, {dir.path / "one.txt"}, false}));
  sh(dir.path, "echo x > two.txt");
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(rec.has({FsEventKind::Create, {dir.path / "two.txt"}, false}));
}

TEST(FsWatch, WatchLimitFailsTheStartOrIsReported) {
  TempDir dir;
  fs::create_directories(dir.path / "a" / "b");
  Recorder rec;
  auto refused = FsWatch::start(dir.path, {.max_watches = 2}, rec.on_events(), rec.on_errors());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("inotify watch limit reached"), std::string::npos) << refused.error().message;

  auto watch = FsWatch::start(dir.path, {.max_watches = 3}, rec.on_events(), rec.on_errors());
  ASSERT_TRUE(watch.has_value()) << watch.error().message;
  sh(dir.path, "mkdir c");
  ASSERT_TRUE(rec.wait_for_error(FsWatchErrorKind::WatchLimit));
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.errors.front().paths, std::vector<fs::path>{dir.path / "c"});
}

// A callback that holds up the thread lets the kernel's queue overflow; the loss is reported.
TEST(FsWatch, QueueOverflowIsReported) {
  TempDir dir;
  Recorder rec;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  rec.inside_callback = [&] {
    std::unique_lock l(gate_mu);
    gate_cv.wait(l, [&] { return open; });
  };
  auto watch = FsWatch::start(dir.path, {}, rec.on_events(), rec.on_errors());
  ASSERT_TRUE(watch.has_value());
  sh(dir.path, "echo x > first.txt");
  std::this_thread::sleep_for(100ms);  // the first batch is now held in the callback
  // More events than the kernel queues (fs.inotify.max_queued_events, 16384 by default).
  sh(dir.path, "i=0; while [ $i -lt 17000 ]; do : > f$i; i=$((i+1)); done");
  {
    std::lock_guard l(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(rec.wait_for_error(FsWatchErrorKind::Overflow));
}

TEST(FsWatch, StartFailsOnWhatIsNotAFolder) {
  TempDir dir;
  write_file(dir.path / "file.txt", "x");
  Recorder rec;
  for (const fs::path& p : {dir.path / "file.txt", dir.path / "missing"}) {
    auto w = FsWatch::start(p, {}, rec.on_events(), rec.on_errors());
    EXPECT_FALSE(w.has_value()) << p;
  }
}

}  // namespace
}  // namespace platform
