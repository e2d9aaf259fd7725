// The start of a session's watch beside `cp -r` of the same tree in the same run, for both
// watchers: the tool-call watcher's shadow-copy scan, and the operating-system watcher's start
// (its scan and the recursive inotify watch of every folder). Then the time from a completed edit
// to its backup event (tool-call watcher) and from a shell's change to its backup event
// (operating-system watcher, its 200 ms debounce included):
//
//   tracking_bench [files N] [kb N] [rounds N] [edits N]
//
// The workspace is generated in a temporary folder: N text files of about `kb` KB each (sizes
// spread from a tenth to twice that, all below the size rule's limit) in folders of 100, plus a
// node_modules tree and a few binary files the rules leave out. Both the copy and the scan read
// the tree from the page cache: one untimed copy warms it first. Each of `rounds` rounds times one
// copy and one scan; the medians are printed, with the scan's share of the copy's time (the goal
// is at most 1.5) and the growth of the resident set while the shadow copy is held beside the
// bytes it holds. Then `edits` edits are each completed and timed to their backup event, and as
// many shell changes; the median and the slowest are printed. One JSON line ends the output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarn/tracking/acp_file_watcher.h"
#include "quarn/tracking/file_watcher.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quarn::tracking;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long resident_kb() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint64_t make_workspace(const fs::path& root, std::size_t files, std::size_t kb) {
  std::mt19937 random(42);
  std::uniform_int_distribution<std::size_t> size(kb * 1024 / 10, kb * 1024 * 2);
  std::string line = "const value = \"the quick brown fox jumps over the lazy dog\"; // 0123456789\n";
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) {
    const auto dir = root / fmt::format("src/m{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::string text;
    const auto n = std::min<std::size_t>(size(random), 262'144);
    while (text.size() < n) text += line;
    text.resize(n);
    write_file(dir / fmt::format("file{:05}.ts", i), text);
    total += text.size();
  }
  fs::create_directories(root / "node_modules/dep");
  for (int i = 0; i < 200; ++i) write_file(root / fmt::format("node_modules/dep/f{}.js", i), line);
  write_file(root / "logo.png", std::string(4096, '\x89'));
  return total;
}

// Counts the events of one name ("file-backup-created" by default).
class Host : public TrackingHost {
 public:
  explicit Host(std::string counted = "file-backup-created") : counted_(std::move(counted)) {}
  base::Status emit(std::string_view event, const nlohmann::json&) override {
    if (event != counted_) return {};
    std::lock_guard lock(mutex_);
    ++events_;
    cv_.notify_all();
    return {};
  }
  asio::thread_pool& blocking_pool() override { return pool_; }
  void wait_for(std::size_t n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return events_ >= n; });
  }
  std::size_t events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::string counted_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t events_ = 0;
  asio::thread_pool pool_{2};
};

template <class Awaitable>
base::Status run_on(asio::io_context& io, Awaitable awaitable) {
  std::promise<base::Status> done;
  asio::co_spawn(io, std::move(awaitable), [&](std::exception_ptr, base::Status s) { done.set_value(std::move(s)); });
  return done.get_future().get();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 20000, kb = 15, rounds = 3, edits = 50;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const auto value = static_cast<std::size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    if (key == "files") files = value;
    else if (key == "kb") kb = value;
    else if (key == "rounds") rounds = value;
    else if (key == "edits") edits = value;
  }
  char pattern[] = "/tmp/quarn-tracking-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const fs::path dir = fs::canonical(pattern);
  const auto ws = dir / "ws";
  ::setenv("HOME", (dir / "home").c_str(), 1);
  fs::create_directories(dir / "home");
  const auto bytes = make_workspace(ws, files, kb);
  fmt::print("workspace: {} files, {:.1f} MB of text\n", files, static_cast<double>(bytes) / 1048576.0);

  const auto copy = [&] {
    std::error_code ec;
    fs::remove_all(dir / "copy", ec);
    const auto command = fmt::format("cp -r '{}' '{}'", ws.string(), (dir / "copy").string());
    return std::system(command.c_str());
  };
  if (copy() != 0) return 1;  // warms the page cache
  std::vector<double> copies, scans;
  long growth_kb = 0;
  std::uint64_t cached = 0;
  for (std::size_t r = 0; r < rounds; ++r) {
    copies.push_back(seconds([&] { (void)copy(); }));
    const auto before = resident_kb();
    AcpShadowCopy shadow;
    ScanStats stats;
    const auto rules = FileExclusion::for_workspace(ws.string());
    scans.push_back(seconds([&] { (void)scan_shadow_copy(ws.string(), rules, stats, shadow); }));
    growth_kb = std::max(growth_kb, resident_kb() - before);
    cached = stats.total_bytes;
  }
  const double copy_s = median(copies), scan_s = median(scans);
  fmt::print("cp -r: {:.3f} s   watch start (scan): {:.3f} s   ratio {:.2f} (goal <= 1.5)\n", copy_s, scan_s,
             scan_s / copy_s);
  fmt::print("shadow copy: {:.1f} MB held, resident set grew {:.1f} MB ({:.2f}x)\n",
             static_cast<double>(cached) / 1048576.0, static_cast<double>(growth_kb) / 1024.0,
             static_cast<double>(growth_kb) * 1024.0 / static_cast<double>(std::max<std::uint64_t>(cached, 1)));

  // Edits completed one after another, each timed to its backup event.
  AcpFileWatcherService service({.cooldown = std::chrono::milliseconds(0), .cache_capacity = 4096});
  auto host = std::make_shared<Host>();
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  if (!run_on(io, service.start_watching("bench", ws.string(), host->blocking_pool()))) return 1;
  std::vector<double> latencies;
  for (std::size_t i = 0; i < edits; ++i) {
    const auto file = ws / fmt::format("src/m{:03}/file{:05}.ts", i % (files / 100), i);
    write_file(file, fmt::format("edited {}\n", i));
    const auto id = fmt::format("toolu_{}", i);
    service.cache_tool_call(id, "edit", {file.string()}, "bench");
    const auto start = Clock::now();
    asio::co_spawn(io, service.process_tool_call_update(id, "completed", host), asio::detached);
    host->wait_for(i + 1);
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  const double lat = median(latencies);
  const double worst = *std::max_element(latencies.begin(), latencies.end());
  fmt::print("edit to backup: median {:.2f} ms, slowest {:.2f} ms over {} edits\n", lat, worst, edits);

  // The operating-system watcher: its start beside the copy (each round a new session's watch,
  // stopped before the next), then shell changes timed to their backup events.
  FileWatcherService os_watcher;
  std::vector<double> os_starts;
  for (std::size_t r = 0; r < rounds; ++r) {
    auto round_host = std::make_shared<Host>();
    const auto session = fmt::format("os-bench-{}", r);
    base::Status started;
    os_starts.push_back(seconds([&] { started = run_on(io, os_watcher.start_watching(round_host, session, ws.string())); }));
    if (!started) {
      fmt::print(stderr, "the operating-system watcher did not start: {}\n", started.error().message);
      return 1;
    }
    (void)os_watcher.stop_watching(session);
  }
  const double os_start_s = median(os_starts);
  fmt::print("cp -r: {:.3f} s   operating-system watch start: {:.3f} s   ratio {:.2f} (goal <= 1.5)\n", copy_s,
             os_start_s, os_start_s / copy_s);

  auto os_host = std::make_shared<Host>();
  if (!run_on(io, os_watcher.start_watching(os_host, "os-bench", ws.string()))) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // past the watch's first 500 ms
  std::vector<double> shell_latencies;
  for (std::size_t i = 0; i < edits; ++i) {
    // A file the earlier edits left alone, so its backup comes from the shadow copy.
    const auto file = ws / fmt::format("src/m{:03}/file{:05}.ts", (i + edits) % (files / 100), i + edits);
    const auto command = fmt::format("printf 'shell edit {}\\n' >> '{}'", i, file.string());
    const auto before = os_host->events();
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return 1;
    os_host->wait_for(before + 1);
    shell_latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  (void)os_watcher.stop_watching("os-bench");
  guard.reset();
  io.stop();
  loop.join();
  const double shell_lat = median(shell_latencies);
  const double shell_worst = *std::max_element(shell_latencies.begin(), shell_latencies.end());
  fmt::print("shell change to backup: median {:.2f} ms, slowest {:.2f} ms over {} changes (200 ms debounce)\n",
             shell_lat, shell_worst, edits);
  nlohmann::json out{{"files", files},         {"mb", static_cast<double>(bytes) / 1048576.0},
                     {"cp_s", copy_s},         {"scan_s", scan_s},
                     {"ratio", scan_s / copy_s}, {"rss_growth_mb", static_cast<double>(growth_kb) / 1024.0},
                     {"edit_to_backup_ms", lat}, {"edit_to_backup_worst_ms", worst},
                     {"os_watch_start_s", os_start_s}, {"os_watch_ratio", os_start_s / copy_s},
                     {"shell_change_to_backup_ms", shell_lat}, {"shell_change_to_backup_worst_ms", shell_worst}};
  fmt::print("{}\n", out.dump());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
