#include "platform/process_job.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

namespace quarn_platform {
namespace {

// The pidfd of the job forker, readable from a signal handler: -1 before the first one runs. A
// forker that ended keeps its pidfd open, so a handler that read the number just before a new
// forker took its place signals through it nothing but a process that is gone.
std::atomic<int> g_forker_pidfd{-1};

int send_signal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// SIGTERM is what the forker takes for "end every tree": it passes it on to each guardian, which
// ends its tree and exits.
void end_all_trees() {
  const int pidfd = g_forker_pidfd.load();
  if (pidfd >= 0) send_signal(pidfd, SIGTERM);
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

// waitid() for one child, again when a signal interrupts it (async-signal-safe).
void wait_for(pid_t pid, siginfo_t& info, int options) {
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) < 0 && errno == EINTR) {
  }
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
    wait_for(pid, info, WEXITED | WNOHANG);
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
// Everything below up to the owner's side runs in the forker, a guardian or a leader before its
// exec: forks of a threaded process that exec nothing, so async-signal-safe calls only, on memory
// built before the fork or mapped since.

// The steps a start can fail at, as SpawnFailure names them.
enum Step { kSetpgid, kDeathSignal, kDup2, kChdir, kExecve, kSubreaper, kSignalfd, kFork, kMmap, kStepCount };
constexpr const char* kStepNames[kStepCount] = {"setpgid",
                                                "prctl(PR_SET_PDEATHSIG)",
                                                "dup2",
                                                "chdir",
                                                "execve",
                                                "prctl(PR_SET_CHILD_SUBREAPER)",
                                                "signalfd",
                                                "fork",
                                                "mmap"};

// On the start pipe: the guardian's "started" with the leader's pid, and any step's failure. The
// forker, the guardian and the leader write to it; each record is one atomic write. The forker
// answers its own start with one such record on its socket.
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

// What the guardian and the leader need, all in the forker's memory before the guardian's fork.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // nullptr: the owner's
  int stdin_fd, stdout_fd, stderr_fd;  // the child's ends of its pipes
  int report_fd;   // the start pipe's write end
  int status_fd;   // the status pipe's write end
  int control_fd;  // the guardian's end of the control socket
  pid_t forker;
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

// Calls `each` with the pid of every child of this (single-threaded) process. The whole list is
// read before the first call, so that a child reaped by `each` moves nothing under the reading.
// Not reentrant (one buffer, as the forker and each guardian have one thread).
template <class F>
void for_each_child(F&& each) {
  static char buffer[1 << 16];
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::size_t size = 0;
  while (size < sizeof buffer) {
    const ssize_t n = ::read(fd, buffer + size, sizeof buffer - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // More children than the buffer holds: the ones past it are looked at in a later round.
  pid_t pid = 0;
  bool digits = false;
  for (std::size_t i = 0; i < size; ++i) {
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
  if (digits && size < sizeof buffer) each(pid);
}

// Closes every descriptor from 3 up but the three given (-1: none).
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

// Standard streams on /dev/null: nothing of the owner's stays open here, not its standard streams
// (the sidecar's protocol pipes).
void streams_to_null() {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  ::dup2(null, 0);
  ::dup2(null, 1);
  ::dup2(null, 2);
  if (null > 2) ::close(null);
}

// Drains a signal descriptor; true when a signal other than SIGCHLD came.
bool drain_signals(int signals) {
  bool other = false;
  signalfd_siginfo info[8];
  for (;;) {
    const ssize_t n = ::read(signals, info, sizeof info);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof info[0]); ++i)
      if (info[i].ssi_signo != SIGCHLD) other = true;
    if (n < static_cast<ssize_t>(sizeof info)) break;
  }
  return other;
}

// The signals the forker and each guardian act on, through a signalfd: their children's ends, and
// anyone's request to end (a guardian's death signal, SIGTERM, among them).
sigset_t watched_signals() {
  sigset_t watched;
  ::sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaddset(&watched, sig);
  return watched;
}

class Guardian {
 public:
  Guardian(pid_t leader, pid_t forker, int control, int status, int signals, bool end_with_leader)
      : leader_(leader),
        forker_(forker),
        control_(control),
        status_(status),
        signals_(signals),
        end_with_leader_(end_with_leader) {}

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
      if (ready[0].revents != 0 && take_signals()) told_to_end();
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
  // signal other than SIGCHLD came (the forker's end or kill_all_jobs(), or someone ending us).
  bool take_signals() {
    const bool other = drain_signals(signals_);
    for_each_child([this](pid_t child) {
      if (child == leader_) return;
      siginfo_t ended{};
      ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG);
    });
    return other;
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
    wait_for(leader_, info, WEXITED | WNOWAIT);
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
        wait_for(child, info, WEXITED);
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
    wait_for(leader_, info, WEXITED);
    ::_exit(0);
  }

  // After leave_group(): the leader is reaped, and what it left running lives on. We stay its
  // subreaper and reap each process as it ends, so that none comes to the forker (which would take
  // it for the tree of a killed guardian), and exit after the last one, or when the forker ends
  // (then they go to whoever is up the tree). We end nothing more, not on kill_all_jobs() either.
  [[noreturn]] void let_go() {
    siginfo_t info{};
    wait_for(leader_, info, WEXITED);
    end_ = info;
    if (!reported_) report_end();
    ::close(control_);
    for (;;) {
      drain_signals(signals_);  // before the look, so that an end after it wakes the poll
      int running = 0;
      for_each_child([&](pid_t child) {
        siginfo_t ended{};
        const bool reaped = ::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOHANG) == 0 && ended.si_pid == child;
        if (!reaped) ++running;
      });
      if (running == 0 || ::getppid() != forker_) ::_exit(0);
      pollfd ready{signals_, POLLIN, 0};
      ::poll(&ready, 1, -1);
    }
  }

  [[noreturn]] void closed() {
    if (left_ && (reported_ || leader_ended())) let_go();
    end_tree();
  }

  [[noreturn]] void told_to_end() { closed(); }

  const pid_t leader_;
  const pid_t forker_;
  const int control_;
  const int status_;
  const int signals_;
  const bool end_with_leader_;
  siginfo_t end_{};
  bool reported_ = false;
  bool left_ = false;
};

// The guardian, from the forker's fork on.
[[noreturn]] void run_guardian(const ChildPlan& plan) {
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  // A report to a job that has closed meanwhile must fail, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t watched = watched_signals();
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  // Told apart from its owner in a process list, and by a kill by name.
  ::prctl(PR_SET_NAME, "quarn-guardian");
  if (::setpgid(0, 0) != 0) report_failure(plan.report_fd, kSetpgid);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_failure(plan.report_fd, kSubreaper);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) report_failure(plan.report_fd, kSignalfd);
  // The forker's end is ours: it ends with its owner.
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) report_failure(plan.report_fd, kDeathSignal);
  if (::getppid() != plan.forker) ::_exit(127);  // the forker died before the death signal was armed
  const pid_t guardian = ::getpid();
  const pid_t leader = ::fork();
  if (leader < 0) report_failure(plan.report_fd, kFork);
  if (leader == 0) run_leader(plan, guardian);
  // Both set the group, so it exists whichever runs first.
  ::setpgid(leader, leader);
  const StartRecord started{kStartedRecord, 0, leader};
  [[maybe_unused]] auto n = ::write(plan.report_fd, &started, sizeof started);
  // Nothing of the forker's stays open here: not its socket, not the pipes of other children, not
  // the start pipe.
  streams_to_null();
  close_all_but(plan.control_fd, plan.status_fd, signals);
  Guardian(leader, plan.forker, plan.control_fd, plan.status_fd, signals, plan.end_with_leader).serve();
}

// ---- The job forker --------------------------------------------------------------------------

// A start, as the owner writes it on the forker's socket: this head, which carries the
// kRequestFds descriptors, then `body_size` bytes: the program's path, its `argc` arguments (its
// name first), its `envc` environment entries and, with `has_cwd`, the working folder, each ended
// by a NUL.
struct RequestHead {
  std::uint32_t body_size;
  std::int32_t argc;
  std::int32_t envc;
  std::int32_t has_cwd;
  std::int32_t end_with_leader;
};
// The child's ends of its three pipes, the start pipe's and the status pipe's write ends, and the
// guardian's end of the control socket, in this order.
constexpr int kRequestFds = 6;
constexpr int kReportFd = 3;

// How long the forker waits before it looks at its children again while it is killing orphans:
// each kill is answered by SIGCHLD, this is for any orphan that came to it without one.
constexpr int kOrphanLookMs = 50;

// The forker's guardians (children it forked), 0 for a free slot. In the forker only.
constexpr std::size_t kMaxGuardians = 4096;
std::array<pid_t, kMaxGuardians> g_forked{};

bool is_forked(pid_t pid) {
  for (const pid_t forked : g_forked)
    if (forked == pid) return true;
  return false;
}

pid_t* free_forked_slot() {
  for (pid_t& slot : g_forked)
    if (slot == 0) return &slot;
  return nullptr;
}

void forget_forked(pid_t pid) {
  for (pid_t& slot : g_forked)
    if (slot == pid) slot = 0;
}

// Reaps the guardians that have ended, and kills every other child with its group: an orphan of a
// guardian that died before it ended its tree (killed from outside), or of a process killed here,
// and so on down the tree as it comes apart. A child's pid, and with it the group id of the same
// number, stays reserved while it is our unreaped child, so neither kill reaches a recycled
// process. `wait` waits for each killed one. True when there was such an orphan.
bool tend_children(bool wait) {
  bool orphans = false;
  for_each_child([&](pid_t child) {
    siginfo_t info{};
    if (is_forked(child)) {
      if (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG) == 0 && info.si_pid == child)
        forget_forked(child);
      return;
    }
    orphans = true;
    ::kill(-child, SIGKILL);
    ::kill(child, SIGKILL);
    wait_for(child, info, wait ? WEXITED : WEXITED | WNOHANG);
  });
  return orphans;
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* at = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The head of the next start with its descriptors (close-on-exec; -1 for one that did not come);
// false at the end of the stream: the owner is gone.
bool read_head(int socket, RequestHead& head, int (&fds)[kRequestFds]) {
  for (int& fd : fds) fd = -1;
  int count = 0;
  std::size_t got = 0;
  while (got < sizeof head) {
    iovec part{reinterpret_cast<char*>(&head) + got, sizeof head - got};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRequestFds)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      const std::size_t carried = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < carried; ++i) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        if (count < kRequestFds) {
          fds[count++] = fd;
        } else {
          ::close(fd);
        }
      }
    }
    got += static_cast<std::size_t>(n);
  }
  if (got == sizeof head) return true;
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  return false;
}

// Reads and drops `size` bytes; false at the end of the stream.
bool skip(int fd, std::size_t size) {
  char sink[4096];
  while (size > 0) {
    const std::size_t part = size < sizeof sink ? size : sizeof sink;
    if (!read_exact(fd, sink, part)) return false;
    size -= part;
  }
  return true;
}

// One start: a guardian forked on the plan the request carries, or the failure on its start
// pipe. False when the owner is gone.
bool serve_request(int socket) {
  RequestHead head{};
  int fds[kRequestFds];
  if (!read_head(socket, head, fds)) return false;
  auto fail = [&](int step, int error) {
    const StartRecord record{kFailedRecord, step, error};
    if (fds[kReportFd] >= 0) {
      [[maybe_unused]] auto n = ::write(fds[kReportFd], &record, sizeof record);
    }
  };
  auto close_fds = [&] {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  };
  const std::size_t size = head.body_size;
  const bool counts = head.argc > 0 && head.envc >= 0 &&
                      static_cast<std::size_t>(head.argc) + static_cast<std::size_t>(head.envc) + 2 <= size;
  bool complete = true;
  for (int fd : fds) complete = complete && fd >= 0;
  if (!counts || !complete) {
    fail(kExecve, EINVAL);
    close_fds();
    return skip(socket, size);
  }
  // The strings, then the two pointer arrays after them.
  const std::size_t arrays = (size + alignof(char*)) / alignof(char*) * alignof(char*);
  const std::size_t slots = static_cast<std::size_t>(head.argc) + 1 + static_cast<std::size_t>(head.envc) + 1;
  const std::size_t length = arrays + slots * sizeof(char*);
  void* area = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) {
    fail(kMmap, errno);
    close_fds();
    return skip(socket, size);
  }
  if (!read_exact(socket, area, size)) {
    ::munmap(area, length);
    close_fds();
    return false;
  }
  char* const text = static_cast<char*>(area);
  char** const pointers = static_cast<char**>(static_cast<void*>(text + arrays));
  std::size_t at = 0;
  auto next = [&]() -> char* {
    if (at >= size) return nullptr;
    char* const string = text + at;
    const void* end = std::memchr(string, 0, size - at);
    if (end == nullptr) return nullptr;
    at = static_cast<std::size_t>(static_cast<const char*>(end) - text) + 1;
    return string;
  };
  const char* const path = next();
  bool whole = path != nullptr;
  char** const argv = pointers;
  for (int i = 0; i < head.argc; ++i) whole = whole && (argv[i] = next()) != nullptr;
  argv[head.argc] = nullptr;
  char** const envp = argv + head.argc + 1;
  for (int i = 0; i < head.envc; ++i) whole = whole && (envp[i] = next()) != nullptr;
  envp[head.envc] = nullptr;
  const char* const cwd = head.has_cwd != 0 ? next() : nullptr;
  whole = whole && (head.has_cwd == 0 || cwd != nullptr);

  pid_t* const slot = free_forked_slot();
  if (!whole) {
    fail(kExecve, EINVAL);
  } else if (slot == nullptr) {
    fail(kFork, EAGAIN);  // as many guardians as the forker keeps
  } else {
    const ChildPlan plan{
        .path = path,
        .argv = argv,
        .envp = envp,
        .cwd = cwd,
        .stdin_fd = fds[0],
        .stdout_fd = fds[1],
        .stderr_fd = fds[2],
        .report_fd = fds[kReportFd],
        .status_fd = fds[4],
        .control_fd = fds[5],
        .forker = ::getpid(),
        .end_with_leader = head.end_with_leader != 0,
    };
    const pid_t guardian = ::fork();
    if (guardian == 0) run_guardian(plan);
    if (guardian < 0) {
      fail(kFork, errno);
    } else {
      *slot = guardian;
    }
  }
  ::munmap(area, length);
  close_fds();
  return true;
}

// The forker, from the owner's fork on. It answers its start on the socket, then serves starts
// until the owner is gone.
[[noreturn]] void run_forker(int socket) {
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t watched = watched_signals();
  ::sigprocmask(SIG_SETMASK, &watched, nullptr);
  ::prctl(PR_SET_NAME, "quarn-jobs");
  auto fail = [socket](int step) {
    const StartRecord record{kFailedRecord, step, errno};
    [[maybe_unused]] auto n = ::write(socket, &record, sizeof record);
    ::_exit(127);
  };
  // A group of its own, so that no signal meant for the owner's group (a terminal's Ctrl+C)
  // reaches it; a subreaper, so that the tree of a guardian killed from outside comes to it.
  if (::setpgid(0, 0) != 0) fail(kSetpgid);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail(kSubreaper);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) fail(kSignalfd);
  streams_to_null();
  close_all_but(socket, signals, -1);
  const StartRecord ready{kStartedRecord, 0, ::getpid()};
  [[maybe_unused]] auto n = ::write(socket, &ready, sizeof ready);
  bool orphans = false;
  for (;;) {
    pollfd ready_fds[2] = {{signals, POLLIN, 0}, {socket, POLLIN, 0}};
    if (::poll(ready_fds, 2, orphans ? kOrphanLookMs : -1) < 0) {
      ready_fds[0].revents = 0;
      ready_fds[1].revents = 0;
    }
    if (ready_fds[0].revents != 0 && drain_signals(signals)) {
      // kill_all_jobs(), the owner's fatal signal, or anyone's request: every tree ends.
      for (const pid_t guardian : g_forked)
        if (guardian > 0) ::kill(guardian, SIGTERM);  // our unreaped child
    }
    orphans = tend_children(false);
    if (ready_fds[1].revents != 0 && !serve_request(socket)) {
      // The owner is gone, and so is every job: each guardian's control socket has ended, and our
      // end is its death signal. What came to us is killed before we go.
      while (tend_children(true)) {
      }
      ::_exit(0);
    }
  }
}

// ---- The owner's side ------------------------------------------------------------------------

// The forker this process starts jobs through. Never destroyed: jobs may start while the process
// exits.
struct Forker {
  std::mutex mutex;  // held around each request, so that requests never interleave
  pid_t pid = 0;     // 0 while none runs
  int socket = -1;   // our end of its socket
};

Forker& forker() {
  static Forker* state = new Forker();
  return *state;
}

// Under the forker's mutex: it is gone (or of no more use), and the next start has a new one.
// Closing our end ends a forker that still runs, with every tree it holds.
void retire_forker(Forker& state) {
  if (state.socket >= 0) ::close(state.socket);
  state.socket = -1;
  state.pid = 0;
}

// Reaps the forker once it has ended, on a thread of its own.
void reap_forker_when_it_ends(pid_t pid) {
  auto reap = [pid] {
    siginfo_t info{};
    wait_for(pid, info, WEXITED | WNOWAIT);
    {
      auto& state = forker();
      std::lock_guard lock(state.mutex);
      if (state.pid == pid) retire_forker(state);
    }
    wait_for(pid, info, WEXITED);
    release_owned(pid);
  };
  try {
    std::thread(reap).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the forker's end is noticed at the next start (its socket has ended),
    // and its zombie stays until we exit.
  }
}

// Under the forker's mutex: a running forker, started if there is none.
std::optional<SpawnFailure> ensure_forker(Forker& state) {
  if (state.socket >= 0) return std::nullopt;
  int pair[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return SpawnFailure{"socketpair", errno};
  const pid_t pid = fork_owned([] { return ::fork(); });
  if (pid < 0) {
    const int e = errno;
    ::close(pair[0]);
    ::close(pair[1]);
    return SpawnFailure{"fork", e};
  }
  if (pid == 0) run_forker(pair[1]);
  ::close(pair[1]);
  StartRecord record{};
  ssize_t n;
  while ((n = ::read(pair[0], &record, sizeof record)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof record) || record.kind != kStartedRecord) {
    ::close(pair[0]);
    siginfo_t info{};
    wait_for(pid, info, WEXITED);
    release_owned(pid);
    if (n == static_cast<ssize_t>(sizeof record) && record.step >= 0 && record.step < kStepCount)
      return SpawnFailure{kStepNames[record.step], record.value};
    return SpawnFailure{"fork", ECHILD};
  }
  // Our unreaped child: the pid is the forker's, and so is the pidfd.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) g_forker_pidfd = pidfd;  // the one before stays open (see g_forker_pidfd)
  state.pid = pid;
  state.socket = pair[0];
  reap_forker_when_it_ends(pid);
  return std::nullopt;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends one start; false with errno. `sent_any`: some of it is on its way, so a failure leaves the
// stream out of step.
bool write_request(int socket, const RequestHead& head, const std::string& body, const int (&fds)[kRequestFds],
                   bool& sent_any) {
  sent_any = false;
  iovec part{const_cast<RequestHead*>(&head), sizeof head};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* const rights = CMSG_FIRSTHDR(&message);
  if (rights == nullptr) {
    errno = EINVAL;
    return false;
  }
  rights->cmsg_level = SOL_SOCKET;
  rights->cmsg_type = SCM_RIGHTS;
  rights->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(rights), fds, sizeof fds);
  ssize_t n;
  while ((n = ::sendmsg(socket, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  if (n < 0) return false;
  sent_any = true;
  const auto done = static_cast<std::size_t>(n);
  return write_all(socket, reinterpret_cast<const char*>(&head) + done, sizeof head - done) &&
         write_all(socket, body.data(), body.size());
}

// Hands one start to the forker (a new one if the last has ended).
std::optional<SpawnFailure> send_request(const RequestHead& head, const std::string& body,
                                         const int (&fds)[kRequestFds]) {
  auto& state = forker();
  std::lock_guard lock(state.mutex);
  for (int attempt = 0;; ++attempt) {
    if (auto failed = ensure_forker(state)) return failed;
    bool sent_any = false;
    if (write_request(state.socket, head, body, fds, sent_any)) return std::nullopt;
    const int error = errno;
    // A forker that has ended forked nothing of this request (it forks once it has read all of
    // it): a new one gets all of it. Half a request sent to one that runs would leave the stream
    // out of step: that one goes too.
    const bool ended = error == EPIPE || error == ECONNRESET;
    if (ended || sent_any) retire_forker(state);
    if (!ended || attempt > 0) return SpawnFailure{"sendmsg", error};
  }
}

}  // namespace

std::string SpawnFailure::message() const { return step + ": " + errno_text(os_error); }

base::Status start_job_forker() {
  auto& state = forker();
  std::lock_guard lock(state.mutex);
  if (auto failed = ensure_forker(state)) return base::fail("Cannot start the job forker: " + failed->message());
  return {};
}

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
    outcome = start_job_forker();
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
  // The plan goes to the forker as text: the path, the arguments (the program's name first), the
  // environment and the folder, each ended by a NUL (a string is cut at a NUL of its own, as an
  // exec would cut it).
  std::string body;
  auto add = [&body](const std::string& text) {
    body.append(text.c_str());
    body.push_back('\0');
  };
  add(resolve_program(spec));
  add(spec.program);
  for (const auto& a : spec.args) add(a);
  for (const auto& [name, value] : spec.env) add(name + "=" + value);
  const std::string cwd = spec.cwd ? spec.cwd->string() : std::string();
  if (!cwd.empty()) add(cwd);
  if (body.size() > UINT32_MAX) return std::unexpected(SpawnFailure{"execve", E2BIG});
  const RequestHead head{
      .body_size = static_cast<std::uint32_t>(body.size()),
      .argc = static_cast<std::int32_t>(spec.args.size() + 1),
      .envc = static_cast<std::int32_t>(spec.env.size()),
      .has_cwd = cwd.empty() ? 0 : 1,
      .end_with_leader = end == JobEnd::with_leader ? 1 : 0,
  };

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
  const int child_ends[kRequestFds] = {in[0], out[1], err[1], report[1], status[1], control[1]};
  if (auto failed = send_request(head, body, child_ends)) {
    close_all();
    return std::unexpected(*failed);
  }

  // The forker and the guardian hold the child's ends now.
  for (int* fd : {&in[0], &out[1], &err[1], &report[1], &status[1], &control[1]}) close_fd(*fd);
  // The guardian's "started" and the failure of a step, in either order; the end of the pipe comes
  // with the exec (or the failed start's exit) once the forker has let go of its copy.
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
    // Closing the control socket ends the guardian with whatever it started; the forker reaps it.
    close_all();
    return std::unexpected(failure ? *failure : SpawnFailure{"fork", ECHILD});
  }

  for (int fd : {control[0], status[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  pipes.stdin_fd = in[1];
  pipes.stdout_fd = out[0];
  pipes.stderr_fd = err[0];
  return std::shared_ptr<ProcessJob>(new ProcessJob(leader, control[0], status[0]));
}

ProcessJob::~ProcessJob() {
  // The guardian reads the end of the socket as the job's close and ends the tree (or, after
  // leave_group(), only reaps the leader and what it left as it ends); the forker reaps it.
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
