#include "platform/process_job.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace quarn_platform {
namespace {

// The guardians of open jobs, readable from a signal handler: lock-free slots, 0 when free. A
// guardian leaves its slot just before it is reaped, so no signal reaches a recycled pid.
constexpr std::size_t kMaxJobs = 4096;
std::array<std::atomic<pid_t>, kMaxJobs> g_guardians{};

void remember_guardian(pid_t pid) {
  for (auto& slot : g_guardians) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, pid)) return;
  }
  // More than kMaxJobs open jobs: this one still ends with its owner and when it closes, only
  // not by the signal handler.
}

void forget_guardian(pid_t pid) {
  for (auto& slot : g_guardians) {
    pid_t expected = pid;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

// SIGTERM is what a guardian takes for its owner's death: it ends its tree and exits.
void end_all_trees() {
  for (auto& slot : g_guardians) {
    const pid_t pid = slot.load();
    if (pid > 0) ::kill(pid, SIGTERM);
  }
}

extern "C" void on_fatal_signal(int sig) {
  const int saved = errno;
  end_all_trees();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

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

// Reaps a guardian once it has ended (after its job closed, or with its leader), on a thread of
// its own: the guardian lives as long as its job, and waiting for it must block nobody.
void reap_guardian_when_it_ends(pid_t guardian) {
  auto reap = [guardian] {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(guardian), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    forget_guardian(guardian);
    while (::waitid(P_PID, static_cast<id_t>(guardian), &info, WEXITED) < 0 && errno == EINTR) {
    }
    release_owned(guardian);
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the guardian's zombie stays until we exit; its tree ends all the same.
  }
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

// ---- The guardian ----------------------------------------------------------------------------
//
// Everything below up to ProcessJob::start runs in the guardian or the leader before its exec:
// forks of a threaded process, so async-signal-safe calls only, on memory built before the fork.

// The steps a start can fail at, as SpawnFailure names them.
enum Step { kSetpgid, kDeathSignal, kDup2, kChdir, kExecve, kSubreaper, kSignalfd, kFork, kStepCount };
constexpr const char* kStepNames[kStepCount] = {
    "setpgid", "prctl(PR_SET_PDEATHSIG)", "dup2", "chdir", "execve", "prctl(PR_SET_CHILD_SUBREAPER)", "signalfd", "fork"};

// On the start pipe: the guardian's "started" with the leader's pid, and any step's failure. Both
// the guardian and the leader write to it; each record is one atomic write.
struct StartRecord {
  int kind;  // kStartedRecord or kFailedRecord
  int step;
  int value;  // the leader's pid, or the step's errno
};
constexpr int kStartedRecord = 0;
constexpr int kFailedRecord = 1;

// On the status pipe, once: how the leader ended.
struct EndRecord {
  int exited;  // 1: `value` is the exit code; 0: the signal that killed it
  int value;
};

// From the job to its guardian. The end of the stream is the job's close.
constexpr char kTerminateByte = 'k';
constexpr char kLeaveByte = 'l';

// What the child side of a start needs, all built before the fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: ours
  int stdin_fd, stdout_fd, stderr_fd;  // the child's ends of its pipes
  int report_fd;   // the start pipe's write end
  int status_fd;   // the status pipe's write end
  int control_fd;  // the guardian's end of the control socket
  pid_t owner;
  bool end_with_leader;
};

[[noreturn]] void report_failure(int fd, int step) {
  const StartRecord record{kFailedRecord, step, errno};
  [[maybe_unused]] auto n = ::write(fd, &record, sizeof record);
  ::_exit(127);
}

// The leader, between the guardian's fork and the exec of the program.
[[noreturn]] void run_leader(const ChildPlan& plan, pid_t guardian) {
  // The guardian blocks signals for its signalfd and ignores SIGPIPE; the program starts from the
  // defaults (an ignored disposition and the mask would survive the exec).
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::setpgid(0, 0) != 0) report_failure(plan.report_fd, kSetpgid);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_failure(plan.report_fd, kDeathSignal);
  if (::getppid() != guardian) ::_exit(127);  // the guardian died before the death signal was armed
  if (::dup2(plan.stdin_fd, 0) < 0 || ::dup2(plan.stdout_fd, 1) < 0 || ::dup2(plan.stderr_fd, 2) < 0)
    report_failure(plan.report_fd, kDup2);
  // No descriptor of ours leaks into the program (the report pipe is already close-on-exec).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) report_failure(plan.report_fd, kChdir);
  ::execve(plan.path, plan.argv, plan.envp);
  report_failure(plan.report_fd, kExecve);
}

// Calls `each` with the pid of every child of this (single-threaded) process.
template <class F>
void for_each_child(F&& each) {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  pid_t pid = 0;
  bool digits = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        digits = true;
      } else if (digits) {
        each(pid);
        pid = 0;
        digits = false;
      }
    }
  }
  if (digits) each(pid);
  ::close(fd);
}

// Closes every descriptor from 3 up but the three given.
void close_all_but(int a, int b, int c) {
  int keep[3] = {a, b, c};
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (keep[j] < keep[i]) std::swap(keep[i], keep[j]);
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < 3) continue;
    if (static_cast<unsigned>(fd) > from) ::close_range(from, static_cast<unsigned>(fd) - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::close_range(from, ~0U, 0);
}

class Guardian {
 public:
  Guardian(pid_t leader, int control, int status, int signals, bool end_with_leader)
      : leader_(leader), control_(control), status_(status), signals_(signals), end_with_leader_(end_with_leader) {}

  [[noreturn]] void serve() {
    for (;;) {
      if (!reported_ && leader_ended()) {
        report_end();
        if (end_with_leader_) end_tree();
      }
      pollfd ready[2] = {{signals_, POLLIN, 0}, {control_, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end_tree();
      }
      if (ready[0].revents != 0 && take_signals()) owner_gone();
      if (ready[1].revents != 0) {
        char bytes[64];
        const ssize_t n = ::read(control_, bytes, sizeof bytes);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        for (ssize_t i = 0; i < n; ++i) {
          if (bytes[i] == kLeaveByte) left_ = true;
          if (bytes[i] == kTerminateByte) terminate_tree();
        }
        if (n <= 0) closed();  // the job is closed
      }
    }
  }

 private:
  // Drains the signal descriptor and reaps the adopted children that have ended; true when a
  // signal other than SIGCHLD came (the owner's death, or someone ending us).
  bool take_signals() {
    bool fatal = false;
    signalfd_siginfo info[8];
    for (;;) {
      const ssize_t n = ::read(signals_, info, sizeof info);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i)
        if (info[i].ssi_signo != SIGCHLD) fatal = true;
      if (n < static_cast<ssize_t>(sizeof info)) break;
    }
    for_each_child([this](pid_t child) {
      if (child == leader_) return;
      siginfo_t ended{};
      ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG);
    });
    return fatal;
  }

  bool leader_ended() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
      return false;
    end_ = info;
    return true;
  }

  // Waits for the leader, which has been sent SIGKILL, without reaping it.
  void await_leader() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    end_ = info;
  }

  void report_end() {
    const EndRecord record{end_.si_code == CLD_EXITED ? 1 : 0, end_.si_status};
    [[maybe_unused]] auto n = ::write(status_, &record, sizeof record);
    // The pipe's end keeps it readable after the record has been read.
    ::close(status_);
    reported_ = true;
  }

  // The leader's group (its unreaped zombie reserves the group id) and the leader itself, should
  // it have left the group.
  void kill_leader_and_group() {
    ::kill(-leader_, SIGKILL);
    ::kill(leader_, SIGKILL);
  }

  // SIGKILL to every child but the leader, reaping each, until none is left: the orphans of the
  // killed come to us in turn.
  void kill_adopted() {
    for (;;) {
      int others = 0;
      for_each_child([&](pid_t child) {
        if (child == leader_) return;
        ++others;
        ::kill(child, SIGKILL);  // our unreaped child: its pid cannot be recycled
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) < 0 && errno == EINTR) {
        }
      });
      if (others == 0) return;
    }
  }

  // The job's terminate(): everything dies, the leader stays a zombie and we keep serving.
  void terminate_tree() {
    kill_leader_and_group();
    await_leader();
    if (!reported_) report_end();
    kill_adopted();
  }

  // Everything dies and is reaped, and so do we.
  [[noreturn]] void end_tree() {
    kill_leader_and_group();
    await_leader();
    if (!reported_) report_end();
    // The leader's orphans came to us as it died, before this.
    kill_adopted();
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }

  // After leave_group(): the leader is reaped and what it left running is left to our parent.
  [[noreturn]] void let_go() {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(leader_), &info, WEXITED) < 0 && errno == EINTR) {
    }
    end_ = info;
    if (!reported_) report_end();
    ::_exit(0);
  }

  [[noreturn]] void closed() {
    if (left_ && (reported_ || leader_ended())) let_go();
    end_tree();
  }

  [[noreturn]] void owner_gone() { closed(); }

  const pid_t leader_;
  const int control_;
  const int status_;
  const int signals_;
  const bool end_with_leader_;
  siginfo_t end_{};
  bool reported_ = false;
  bool left_ = false;
};

// The guardian, from the owner's fork on.
[[noreturn]] void run_guardian(const ChildPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  // A report to a job that has closed meanwhile must fail, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  // What the guardian acts on comes through a signalfd: its children's ends, and the owner's death
  // (SIGTERM, its death signal) or anyone's request to end.
  sigset_t watched;
  ::sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&watched, sig);
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  // Told apart from its owner in a process list, and by a kill by name.
  ::prctl(PR_SET_NAME, "quarn-guardian");
  if (::setpgid(0, 0) != 0) report_failure(plan.report_fd, kSetpgid);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_failure(plan.report_fd, kSubreaper);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) report_failure(plan.report_fd, kSignalfd);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_failure(plan.report_fd, kDeathSignal);
  if (::getppid() != plan.owner) ::_exit(127);  // the owner died before the death signal was armed
  const pid_t guardian = ::getpid();
  const pid_t leader = ::fork();
  if (leader < 0) report_failure(plan.report_fd, kFork);
  if (leader == 0) run_leader(plan, guardian);
  // Both set the group, so it exists whichever runs first.
  ::setpgid(leader, leader);
  const StartRecord started{kStartedRecord, 0, leader};
  [[maybe_unused]] auto n = ::write(plan.report_fd, &started, sizeof started);
  // Nothing of the owner's stays open here: not its standard streams (the sidecar's protocol
  // pipes), not the pipes of other children, not the start pipe.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  close_all_but(plan.control_fd, plan.status_fd, signals);
  Guardian(leader, plan.control_fd, plan.status_fd, signals, plan.end_with_leader).serve();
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
    start_stray_reaper();
  });
  return outcome;
}

void kill_all_jobs() { end_all_trees(); }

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
                                                                           ChildPipes& pipes, JobEnd end) {
  // Everything the child side needs is built before fork: after it, in a threaded process, the
  // guardian and the leader may only make async-signal-safe calls (no allocation).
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

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1}, status[2] = {-1, -1};
  int control[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err, report, status, control}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (int* p : {in, out, err, report, status}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return std::unexpected(SpawnFailure{"pipe2", e});
    }
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) != 0) {
    const int e = errno;
    close_all();
    return std::unexpected(SpawnFailure{"socketpair", e});
  }
  const ChildPlan plan{
      .path = path.c_str(),
      .argv = argv.data(),
      .envp = envp.data(),
      .cwd = cwd.empty() ? nullptr : cwd.c_str(),
      .stdin_fd = in[0],
      .stdout_fd = out[1],
      .stderr_fd = err[1],
      .report_fd = report[1],
      .status_fd = status[1],
      .control_fd = control[1],
      .owner = ::getpid(),
      .end_with_leader = end == JobEnd::with_leader,
  };

  const pid_t guardian = fork_owned([] { return ::fork(); });
  if (guardian < 0) {
    const int e = errno;
    close_all();
    return std::unexpected(SpawnFailure{"fork", e});
  }
  if (guardian == 0) run_guardian(plan);

  for (int* fd : {&in[0], &out[1], &err[1], &report[1], &status[1], &control[1]}) close_fd(*fd);
  // The guardian's "started" and the leader's failure, in either order; the end of the pipe comes
  // with the exec (or the failed start's exit).
  pid_t leader = 0;
  std::optional<SpawnFailure> failure;
  for (;;) {
    StartRecord record{};
    const ssize_t n = ::read(report[0], &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == kStartedRecord) leader = record.value;
    if (record.kind == kFailedRecord && !failure) {
      const int step = record.step >= 0 && record.step < kStepCount ? record.step : kExecve;
      failure = SpawnFailure{kStepNames[step], record.value};
    }
  }
  close_fd(report[0]);
  if (failure || leader <= 0) {
    // Closing the control socket ends the guardian with whatever it started.
    close_all();
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(guardian), &info, WEXITED) < 0 && errno == EINTR) {
    }
    release_owned(guardian);
    return std::unexpected(failure ? *failure : SpawnFailure{"fork", ECHILD});
  }

  remember_guardian(guardian);
  reap_guardian_when_it_ends(guardian);
  for (int fd : {control[0], status[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pipes.stdin_fd = in[1];
  pipes.stdout_fd = out[0];
  pipes.stderr_fd = err[0];
  return std::shared_ptr<ProcessJob>(new ProcessJob(leader, control[0], status[0]));
}

ProcessJob::~ProcessJob() {
  // The guardian reads the end of the socket as the job's close and ends the tree (or, after
  // leave_group(), only reaps the leader); its own end is reaped by its thread.
  ::close(control_fd_);
  ::close(status_fd_);
}

void ProcessJob::leave_group() {
  std::lock_guard lock(mutex_);
  [[maybe_unused]] auto n = ::send(control_fd_, &kLeaveByte, 1, MSG_NOSIGNAL);
}

std::optional<ExitStatus> ProcessJob::exit_status() const {
  std::lock_guard lock(mutex_);
  if (status_) return status_;
  EndRecord record{};
  ssize_t n;
  while ((n = ::read(status_fd_, &record, sizeof record)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof record)) {
    status_ = record.exited ? ExitStatus{.code = record.value, .signal = std::nullopt}
                            : ExitStatus{.code = std::nullopt, .signal = record.value};
  } else if (n == 0) {
    // The guardian was killed before it could tell: the leader died with it, by its death signal.
    status_ = ExitStatus{.code = std::nullopt, .signal = SIGKILL};
  }
  return status_;
}

ExitStatus ProcessJob::wait_exit() const {
  for (;;) {
    if (auto status = exit_status()) return *status;
    pollfd ready{status_fd_, POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return ExitStatus{.code = std::nullopt, .signal = SIGKILL};
  }
}

base::Status ProcessJob::terminate() {
  std::lock_guard lock(mutex_);
  if (::send(control_fd_, &kTerminateByte, 1, MSG_NOSIGNAL) == 1) return {};
  // A full socket holds a request already; a guardian gone took its tree with it.
  if (errno == EAGAIN || errno == EPIPE || errno == ECONNRESET) return {};
  return base::fail("Failed to terminate job: " + errno_text(errno));
}

}  // namespace quarn_platform
