#include "platform/process_job.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <thread>
#include <unordered_set>

namespace quarn_platform {
namespace {

// The groups of open jobs, readable from a signal handler: lock-free slots, 0 when free.
constexpr std::size_t kMaxJobs = 4096;
std::array<std::atomic<pid_t>, kMaxJobs> g_groups{};

void remember_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pgid)) return;
  }
  // More than kMaxJobs open jobs: this one is still killed when it closes, only not by the
  // signal handler.
}

void forget_group(pid_t pgid) {
  for (auto& slot : g_groups) {
    pid_t expected = pgid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void kill_groups() {
  for (auto& slot : g_groups) {
    const pid_t pgid = slot.load();
    if (pgid > 0) ::killpg(pgid, SIGKILL);
  }
}

extern "C" void on_fatal_signal(int sig) {
  const int saved = errno;
  kill_groups();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C linkage.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

std::string errno_text(int error) {
  char buffer[256];
  return std::string(::strerror_r(error, buffer, sizeof buffer));
}

// ---- Owned children and the stray-child reaper ------------------------------------------------

// Never destroyed, like the reapers that use it: children may end while the process exits.
struct OwnedChildren {
  std::shared_mutex forking;  // held shared around each fork and its record, exclusively by a scan
  std::mutex mutex;
  std::unordered_set<pid_t> pids;
};

OwnedChildren& owned_children() {
  static OwnedChildren* owned = new OwnedChildren();
  return *owned;
}
// The eventfd the SIGCHLD handler counts on; -1 before the reaper runs. Lock-free, so the handler
// may read it.
std::atomic<int> g_child_events{-1};

extern "C" void on_child_signal(int) {
  const int saved = errno;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(g_child_events.load(), &one, sizeof one);
  errno = saved;
}

bool is_owned(pid_t pid) {
  auto& owned = owned_children();
  std::lock_guard lock(owned.mutex);
  return owned.pids.contains(pid);
}

// Our children now: the pids in every thread's children list (a child belongs to the thread that
// forked it, an adopted orphan to any of ours).
std::vector<pid_t> list_children() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const int fd = ::open((it->path() / "children").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    pid_t pid = 0;
    bool digits = false;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        digits = true;
      } else if (digits) {
        out.push_back(pid);
        pid = 0;
        digits = false;
      }
    }
    if (digits) out.push_back(pid);
  }
  return out;
}

void reap_strays() {
  std::unique_lock forks(owned_children().forking);
  for (const pid_t pid : list_children()) {
    if (is_owned(pid)) continue;
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

void start_stray_reaper() {
  const int events = ::eventfd(0, EFD_CLOEXEC);
  if (events < 0) return;  // no reaper: strays are reaped with their groups, or at our exit
  g_child_events = events;
  struct sigaction action {};
  action.sa_handler = on_child_signal;
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigemptyset(&action.sa_mask);
  ::sigaction(SIGCHLD, &action, nullptr);
  std::thread([events] {
    for (;;) {
      reap_strays();  // also the ones that ended before the handler was in place
      std::uint64_t count = 0;
      while (::read(events, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }).detach();
}

// Reaps closed jobs off the caller's thread: the leader (by its pidfd) and then every member of
// its group that is, or has become, our child. The thread lives as long as the process.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper();  // never destroyed: jobs may close during exit
    return *reaper;
  }

  // `group`: also reap the members of the leader's group that are, or become, our children.
  void reap(pid_t pid, int pidfd, bool group) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Job{pid, pidfd, group});
    }
    wake_.notify_one();
  }

 private:
  Reaper() { std::thread([this] { run(); }).detach(); }

  struct Job {
    pid_t pid;
    int pidfd;
    bool group;
  };

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        job = queue_.front();
        queue_.pop_front();
      }
      const auto [pid, pidfd, group] = job;
      siginfo_t info{};
      if (pidfd >= 0) {
        while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED) < 0 && errno == EINTR) {
        }
        ::close(pidfd);
      } else {
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
        }
      }
      release_owned(pid);
      // The group was killed before the job was handed over; what is left of it dies now and
      // comes back to us as subreaper. ECHILD: no child of ours is left in the group. A group left
      // to live is not waited for.
      for (; group;) {
        int status = 0;
        const pid_t got = ::waitpid(-pid, &status, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
};

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus out;
  if (info.si_code == CLD_EXITED) {
    out.code = info.si_status;
  } else {
    out.signal = info.si_status;
  }
  return out;
}

// The executable to run: `program` itself when it names a path, else the first executable of
// that name in the PATH of the child's environment.
std::string resolve_program(const ProcessSpec& spec) {
  if (spec.program.find('/') != std::string::npos) return spec.program;
  std::string_view path;
  for (const auto& [name, value] : spec.env) {
    if (name == "PATH") path = value;
  }
  while (!path.empty()) {
    const auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += spec.program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return spec.program;  // execve reports ENOENT
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// What the child reports through the exec pipe when a step before exec fails.
struct ChildFailure {
  int step;
  int error;
};
constexpr const char* kChildSteps[] = {"setpgid", "prctl(PR_SET_PDEATHSIG)", "dup2", "chdir", "execve"};

[[noreturn]] void child_fail(int pipe_fd, int step) {
  ChildFailure failure{step, errno};
  [[maybe_unused]] auto n = ::write(pipe_fd, &failure, sizeof failure);
  ::_exit(127);
}

}  // namespace

std::string SpawnFailure::message() const { return step + ": " + errno_text(os_error); }

base::Status init_process_jobs() {
  static std::once_flag once;
  static base::Status outcome;
  std::call_once(once, [] {
    ::signal(SIGPIPE, SIG_IGN);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
      outcome = base::fail("prctl(PR_SET_CHILD_SUBREAPER): " + errno_text(errno));
      return;
    }
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    ::sigemptyset(&action.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(sig, &action, nullptr);
    Reaper::instance();
    start_stray_reaper();
  });
  return outcome;
}

void kill_all_jobs() { kill_groups(); }

pid_t fork_owned(const std::function<pid_t()>& fork_call) {
  auto& owned = owned_children();
  std::shared_lock forks(owned.forking);
  const pid_t pid = fork_call();
  if (pid == 0) {
    forks.release();  // the child's copy of the lock is never touched again
    return 0;
  }
  if (pid > 0) {
    std::lock_guard lock(owned.mutex);
    owned.pids.insert(pid);
  }
  return pid;
}

void release_owned(pid_t pid) {
  {
    auto& owned = owned_children();
    std::lock_guard lock(owned.mutex);
    owned.pids.erase(pid);
  }
  // It may have been standing in the way of nothing, but a pid reused by an adopted orphan that
  // ended meanwhile is looked at again.
  if (g_child_events.load() >= 0) on_child_signal(SIGCHLD);
}

std::expected<std::shared_ptr<ProcessJob>, SpawnFailure> ProcessJob::start(const ProcessSpec& spec,
                                                                           ChildPipes& pipes) {
  // Everything the child needs is built before fork: after it, in a threaded process, the child
  // may only make async-signal-safe calls (no allocation).
  const std::string path = resolve_program(spec);
  std::vector<std::string> env_text;
  env_text.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_text.push_back(name + "=" + value);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int* p : {in, out, err, report}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return std::unexpected(SpawnFailure{"pipe2", e});
    }
  }

  const pid_t parent = ::getpid();
  const pid_t pid = fork_owned([] { return ::fork(); });
  if (pid < 0) {
    const int e = errno;
    close_all();
    return std::unexpected(SpawnFailure{"fork", e});
  }
  if (pid == 0) {
    // The sidecar ignores SIGPIPE and may block signals in its threads; neither is the child's
    // business (ignored dispositions and the mask survive exec).
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    if (::setpgid(0, 0) != 0) child_fail(report[1], 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(report[1], 1);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the death signal was armed
    if (::dup2(in[0], 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) child_fail(report[1], 2);
    // No descriptor of ours leaks into the agent (the report pipe is already close-on-exec).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(report[1], 3);
    ::execve(path.c_str(), argv.data(), envp.data());
    child_fail(report[1], 4);
  }

  // Both sides set the group, so it exists whichever runs first.
  ::setpgid(pid, pid);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(report[1]);
  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    release_owned(pid);
    close_all();
    const int step = failure.step >= 0 && failure.step < 5 ? failure.step : 4;
    return std::unexpected(SpawnFailure{kChildSteps[step], failure.error});
  }

  // We are the parent and have not reaped it, so the pid cannot have been recycled yet.
  const int pidfd = pidfd_open(pid);
  remember_group(pid);
  pipes.stdin_fd = in[1];
  pipes.stdout_fd = out[0];
  pipes.stderr_fd = err[0];
  return std::shared_ptr<ProcessJob>(new ProcessJob(pid, pidfd));
}

ProcessJob::~ProcessJob() {
  bool left = false;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    left = group_left_;
    // The unreaped leader holds the group id, so this cannot reach a stranger's group.
    if (!left) {
      ::killpg(pid_, SIGKILL);
      if (pidfd_ >= 0) pidfd_send_signal(pidfd_, SIGKILL);
    }
  }
  forget_group(pid_);
  Reaper::instance().reap(pid_, pidfd_, !left);
}

void ProcessJob::leave_group() {
  {
    std::lock_guard lock(mutex_);
    group_left_ = true;
  }
  // Nor does a fatal signal of ours end it.
  forget_group(pid_);
}

std::optional<ExitStatus> ProcessJob::exit_status() const {
  siginfo_t info{};
  int r;
  if (pidfd_ >= 0) {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOHANG | WNOWAIT);
  } else {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  }
  if (r != 0 || info.si_pid == 0) return std::nullopt;
  return status_of(info);
}

ExitStatus ProcessJob::wait_exit() const {
  siginfo_t info{};
  for (;;) {
    int r;
    if (pidfd_ >= 0) {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info, WEXITED | WNOWAIT);
    } else {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    }
    if (r == 0) return status_of(info);
    if (errno != EINTR) return ExitStatus{.code = std::nullopt, .signal = SIGKILL};
  }
}

base::Status ProcessJob::terminate() {
  std::lock_guard lock(mutex_);
  if (closed_) return {};
  int failure = 0;
  if (::killpg(pid_, SIGKILL) != 0 && errno != ESRCH) failure = errno;
  if (pidfd_ >= 0) {
    if (pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH && failure == 0) failure = errno;
  } else if (::kill(pid_, SIGKILL) != 0 && errno != ESRCH && failure == 0) {
    failure = errno;
  }
  if (failure != 0) return base::fail("Failed to terminate job: " + errno_text(failure));
  return {};
}

}  // namespace quarn_platform
