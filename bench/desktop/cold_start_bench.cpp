// Cold start to first paint: the desktop program against a bare WebKitGTK window showing the same
// page, in the same run. Each iteration starts the program in a fresh home and runtime folder
// (no caches, no running instance), and stops the clock when the page reports its first painted
// frame to a listener on 127.0.0.1:47821. The two programs alternate per round, so drift in the
// machine's load hits both alike. Without a DISPLAY, a private Xvfb is started.
//
// With QUARN_STARTUP_TRACE set (to anything), each program writes its start-up marks
// (quarn/framework/startup_trace.h) and the median time of each mark after the fork is printed per
// program at the end: where the time goes from exec to first paint, for both programs.
//
//   quarn_cold_start_bench --quarn=<program> --bare=<program> [benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kPort = 47821;
constexpr int kRounds = 12;

std::string g_quarn, g_bare;
pid_t g_xvfb = -1;
std::map<std::string, std::vector<double>> g_samples;  // seconds per program
bool g_trace = false;  // QUARN_STARTUP_TRACE set: the marks' medians are printed
// Per program, each mark (a repeated one numbered from its second time on) with its times after the
// fork in ms, in the order the marks first came.
std::map<std::string, std::vector<std::pair<std::string, std::vector<double>>>> g_marks;

int listener() {
  static int fd = -1;
  if (fd >= 0) return fd;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kPort);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", kPort);
    std::exit(1);
  }
  return fd;
}

// Waits for a request for /painted; false after `timeout`.
bool wait_for_paint(std::chrono::seconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    pollfd p{listener(), POLLIN, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    const int c = ::accept4(listener(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    char buf[512] = {0};
    const ssize_t n = ::recv(c, buf, sizeof buf - 1, 0);
    const char reply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
    ::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(c);
    if (n > 0 && std::strstr(buf, "GET /painted") != nullptr) return true;
  }
  return false;
}

void start_xvfb_if_needed() {
  if (std::getenv("DISPLAY") != nullptr) return;
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Nothing of ours stays open in the server, so it cannot hold the caller's pipes.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(fds[1]);
  g_xvfb = pid;
  char buf[16] = {0};
  if (::read(fds[0], buf, sizeof buf - 1) <= 0) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    std::exit(1);
  }
  std::string display = ":" + std::string(buf);
  display.erase(display.find_last_not_of("\n") + 1);
  ::setenv("DISPLAY", display.c_str(), 1);
}

// Adds one start's marks of `program` (the lines "<CLOCK_MONOTONIC ns> <what>" of `file`).
void collect_marks(const std::string& program, const fs::path& file, Clock::time_point start, double seconds) {
  auto& marks = g_marks[program];
  std::map<std::string, int> seen;
  auto add = [&](std::string what, double ms) {
    if (const int n = ++seen[what]; n > 1) what += "#" + std::to_string(n);
    auto it = std::ranges::find(marks, what, &std::pair<std::string, std::vector<double>>::first);
    if (it == marks.end()) it = marks.insert(marks.end(), {what, {}});
    it->second.push_back(ms);
  };
  const long long start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
  if (FILE* f = std::fopen(file.c_str(), "r")) {
    long long ns = 0;
    char what[160];
    while (std::fscanf(f, "%lld %159s", &ns, what) == 2) add(what, static_cast<double>(ns - start_ns) / 1e6);
    std::fclose(f);
  }
  add("painted", seconds * 1000);
}

// One cold start of `program`: seconds to the first painted frame.
double cold_start(const std::string& program) {
  static int round = 0;
  const fs::path root = fs::temp_directory_path() / ("quarn-bench-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(round++));
  fs::create_directories(root / "home");
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string home = (root / "home").string();
    const std::string run = (root / "run").string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) ::unsetenv(v);
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (g_trace) ::setenv("QUARN_STARTUP_TRACE", (root / "trace").c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::setpgid(0, 0);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool painted = wait_for_paint(std::chrono::seconds(30));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (g_trace) collect_marks(program == g_quarn ? "quarn" : "bare", root / "trace", start, seconds);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(root);
  if (!painted) {
    std::fprintf(stderr, "%s never painted\n", program.c_str());
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

// Rounds alternate between the two programs; the samples are reported per program below.
void collect_samples() {
  if (!g_samples.empty()) return;
  (void)cold_start(g_bare);  // warms the system's file cache for both (shared libraries)
  (void)cold_start(g_quarn);
  for (int i = 0; i < kRounds; ++i) {
    g_samples["bare"].push_back(cold_start(g_bare));
    g_samples["quarn"].push_back(cold_start(g_quarn));
  }
}

void BM_ColdStartToFirstPaint(benchmark::State& state, const char* which) {
  collect_samples();
  const auto& samples = g_samples[which];
  std::size_t i = 0;
  for (auto _ : state) state.SetIterationTime(samples[i++ % samples.size()]);
  state.counters["median_ms"] = median(samples) * 1000;
  if (std::string(which) == "quarn") state.counters["ratio_to_bare"] = median(samples) / median(g_samples["bare"]);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.starts_with("--quarn=")) g_quarn = a.substr(8);
    else if (a.starts_with("--bare=")) g_bare = a.substr(7);
    else rest.push_back(argv[i]);
  }
  if (g_quarn.empty() || g_bare.empty()) {
    std::fprintf(stderr, "usage: %s --quarn=<program> --bare=<program> [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_trace = std::getenv("QUARN_STARTUP_TRACE") != nullptr;
  start_xvfb_if_needed();
  benchmark::RegisterBenchmark("cold_start_to_first_paint/bare_webkitgtk", BM_ColdStartToFirstPaint, "bare")
      ->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("cold_start_to_first_paint/quarn", BM_ColdStartToFirstPaint, "quarn")
      ->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kMillisecond);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const auto& [program, marks] : g_marks) {
    std::string line = program + " (median ms after fork):";
    for (const auto& [what, ms] : marks) line += " " + what + "=" + std::to_string(static_cast<int>(median(ms) + 0.5));
    std::printf("%s\n", line.c_str());
  }
  if (g_xvfb > 0) {
    ::kill(g_xvfb, SIGTERM);
    ::waitpid(g_xvfb, nullptr, 0);
  }
  return 0;
}
