#include "platform/pty.h"

#include <algorithm>

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "platform/process_job.h"

extern char** environ;

namespace platform {
namespace {

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

constexpr const char* kNobodyReads = "write to terminal: no program has the terminal open any more";

// Members of an ended command's process group that outlived their parents were re-parented to us
// (the sidecar is a child subreaper): they are reaped as they end, on a thread of their own, until
// the group is empty, so none stays a zombie until we exit.
void reap_group_members(pid_t group) {
  std::thread([group] {
    for (;;) {
      int status = 0;
      const pid_t got = ::waitpid(-group, &status, WNOHANG);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      // Nothing to reap now: done once no process of the group is left, else look again soon.
      if (::kill(-group, 0) != 0 && errno == ESRCH) {
        // One that ended between the two calls may still be waiting.
        while (::waitpid(-group, &status, WNOHANG) > 0) {
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }).detach();
}

PtyExit exit_from_status(int status) {
  PtyExit out;
  if (WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

// Everything the child needs, built before fork(): after it only async-signal-safe calls are made.
struct ExecPlan {
  std::vector<std::string> argv_store;
  std::vector<std::string> env_store;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
};

ExecPlan make_plan(const PtyOptions& options) {
  ExecPlan plan;
  plan.argv_store.push_back(options.program);
  for (const auto& a : options.args) plan.argv_store.push_back(a);

  // Inherited environment first, then the requested pairs replace or add.
  std::map<std::string, std::string> env;
  std::vector<std::string> order;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (env.emplace(name, std::string(entry.substr(eq + 1))).second) order.push_back(name);
  }
  for (const auto& [name, value] : options.env) {
    auto [it, inserted] = env.insert_or_assign(name, value);
    if (inserted) order.push_back(name);
  }
  for (const auto& name : order) plan.env_store.push_back(name + "=" + env[name]);

  for (auto& s : plan.argv_store) plan.argv.push_back(s.data());
  plan.argv.push_back(nullptr);
  for (auto& s : plan.env_store) plan.envp.push_back(s.data());
  plan.envp.push_back(nullptr);
  if (options.cwd) plan.cwd = options.cwd->string();
  return plan;
}

// What a child that could not start its program tells the parent through the report pipe.
struct ChildFailure {
  int step;  // 0: the working folder, 1: exec
  int error;
};

[[noreturn]] void child_fail(int report_fd, int step, const char* what, const char* detail) {
  const int error = errno;
  if (report_fd >= 0) {
    const ChildFailure failure{step, error};
    (void)!::write(report_fd, &failure, sizeof failure);
    _exit(127);
  }
  // Written to the terminal itself, so that the reader of its output learns why.
  const char* reason = std::strerror(error);
  auto put = [](const char* s) { (void)!::write(STDERR_FILENO, s, std::strlen(s)); };
  put(what);
  put(detail);
  put(": ");
  put(reason);
  put("\r\n");
  _exit(127);
}

}  // namespace

base::Result<std::unique_ptr<Pty>> Pty::spawn(const PtyOptions& options, OnOutput on_output, OnExit on_exit) {
  auto pty = launch(options, std::move(on_output), std::move(on_exit), false);
  if (!pty) return base::fail(std::move(pty.error().message));
  return std::move(*pty);
}

std::expected<std::unique_ptr<Pty>, PtyStartFailure> Pty::start(const PtyOptions& options, OnOutput on_output,
                                                                OnExit on_exit) {
  return launch(options, std::move(on_output), std::move(on_exit), true);
}

std::expected<std::unique_ptr<Pty>, PtyStartFailure> Pty::launch(const PtyOptions& options, OnOutput on_output,
                                                               OnExit on_exit, bool report_start_failure) {
  if (options.program.empty()) return std::unexpected(PtyStartFailure{true, "no program to run"});
  ExecPlan plan = make_plan(options);

  // The child tells through this pipe why it could not start the program; a successful exec
  // closes it (close-on-exec) with nothing written.
  int report[2] = {-1, -1};
  if (report_start_failure && ::pipe2(report, O_CLOEXEC) != 0)
    return std::unexpected(PtyStartFailure{false, errno_text("pipe2")});

  winsize ws{};
  ws.ws_col = options.size.columns;
  ws.ws_row = options.size.rows;
  int master = -1;
  // Recorded as a child we wait for ourselves, so that the reaper of adopted orphans leaves it be.
  pid_t pid = quarn_platform::fork_owned([&] { return ::forkpty(&master, nullptr, nullptr, &ws); });
  if (pid < 0) {
    const std::string reason = errno_text("forkpty");
    for (int fd : report)
      if (fd >= 0) ::close(fd);
    return std::unexpected(PtyStartFailure{false, reason});
  }
  if (pid == 0) {
    // The sidecar may block or ignore signals on its threads; the command starts from defaults.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGHUP}) signal(sig, SIG_DFL);
    // Descriptors of the sidecar (its protocol pipes, other children's pipes) stay out of the
    // command: they close with the exec (the report pipe with them).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (!plan.cwd.empty() && ::chdir(plan.cwd.c_str()) != 0)
      child_fail(report[1], 0, "cannot enter working folder ", plan.cwd.c_str());
    ::execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
    child_fail(report[1], 1, "cannot run ", plan.argv[0]);
  }
  if (report_start_failure) {
    ::close(report[1]);
    ChildFailure failure{};
    ssize_t n;
    while ((n = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    if (n > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      quarn_platform::release_owned(pid);
      ::close(master);
      const std::string reason = std::strerror(failure.error);
      return std::unexpected(PtyStartFailure{
          true, failure.step == 0 ? fmt::format("cannot enter working folder {}: {}", plan.cwd, reason)
                                  : fmt::format("cannot run {}: {}", options.program, reason)});
    }
  }
  int flags = ::fcntl(master, F_GETFL);
  ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  std::unique_ptr<Pty> pty(new Pty(master, pid, std::move(on_output), std::move(on_exit), options.coalesce_ms,
                                   options.coalesce_bytes));
  pty->reader_ = std::thread([p = pty.get()] { p->read_loop(); });
  return pty;
}

Pty::Pty(int master, pid_t pid, OnOutput on_output, OnExit on_exit, int coalesce_ms, std::size_t coalesce_bytes)
    : master_(master),
      pid_(pid),
      on_output_(std::move(on_output)),
      on_exit_(std::move(on_exit)),
      coalesce_ms_(coalesce_ms),
      coalesce_bytes_(coalesce_bytes) {}

Pty::~Pty() {
  kill();
  if (reader_.joinable()) {
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  ::close(master_);
}

std::optional<PtyExit> Pty::try_reap() {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  running_.store(false);
  quarn_platform::release_owned(pid_);
  if (r < 0) return PtyExit{};  // reaped by someone else: the status is lost
  return exit_from_status(status);
}

void Pty::read_loop() {
  using Clock = std::chrono::steady_clock;
  char buf[16384];
  bool eof = false;
  std::optional<PtyExit> exit;
  // Output not handed on yet (only while coalescing) and when its first byte was read; when a
  // read last found the device empty with nothing read since (unset while output flows).
  std::string pending;
  Clock::time_point pending_since;
  const auto window = std::chrono::milliseconds(coalesce_ms_);
  std::optional<Clock::time_point> empty_since = Clock::now() - window;
  auto flush = [&] {
    if (pending.empty()) return;
    if (on_output_) on_output_(pending);
    pending.clear();
  };
  auto deliver = [&](std::string_view bytes) {
    const auto now = Clock::now();
    // The first output after a quiet window (a key's echo, a prompt) goes out at once; only what
    // follows it closely is grouped. A reader that was held up (by a slow OnOutput) while the
    // device filled finds no quiet: the device was never empty.
    const bool after_quiet = pending.empty() && empty_since && now - *empty_since >= window;
    empty_since.reset();
    if (coalesce_ms_ <= 0 || after_quiet) {
      if (on_output_) on_output_(bytes);
      return;
    }
    if (pending.empty()) pending_since = now;
    pending.append(bytes);
    if (pending.size() >= coalesce_bytes_ || now - pending_since >= window) flush();
  };
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n > 0) {
        deliver(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Nothing more for now.
        if (!empty_since) empty_since = Clock::now();
        return;
      }
      // EIO or 0: every slave descriptor is closed.
      eof = true;
      nothing_on_slave_.store(true);
      return;
    }
  };
  while (!exit) {
    if (eof) {
      flush();
      // No more output can come; the child is ending or has closed its side of the terminal.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } else {
      // With output waiting, sleep no longer than the rest of its window.
      int timeout = 50;
      if (!pending.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending_since + window - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 50));
      }
      pollfd pfd{master_, POLLIN, 0};
      if (::poll(&pfd, 1, timeout) > 0) drain();
      if (!pending.empty() && Clock::now() - pending_since >= window) flush();
    }
    std::lock_guard lock(reap_mutex_);
    exit = try_reap();
  }
  // What the child wrote before it ended is still in the device.
  if (!eof) drain();
  flush();
  reap_group_members(pid_);
  if (on_exit_) on_exit_(*exit);
}

base::Status Pty::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (nothing_on_slave_.load()) return base::fail(kNobodyReads);
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (writes_cancelled_.load()) return base::fail("write to terminal: cancelled");
        pollfd pfd{master_, POLLOUT, 0};
        ::poll(&pfd, 1, 100);
        continue;
      }
      return base::fail(errno_text("write to terminal"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<std::size_t> Pty::write_some(std::string_view bytes) {
  // The device would take the bytes and drop them.
  if (nothing_on_slave_.load()) return base::fail(kNobodyReads);
  std::size_t taken = 0;
  while (taken < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + taken, bytes.size() - taken);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      return base::fail(errno_text("write to terminal"));
    }
    taken += static_cast<std::size_t>(n);
  }
  return taken;
}

base::Status Pty::resize(PtySize size) {
  winsize ws{};
  ws.ws_col = size.columns;
  ws.ws_row = size.rows;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) return base::fail(errno_text("resize terminal"));
  return {};
}

bool Pty::kill() {
  std::lock_guard lock(reap_mutex_);
  if (!running_.load()) return false;
  // forkpty makes the child a session leader, so its process group id is its pid. Right after the
  // fork the child may not have made its session yet; then the group does not exist, but the child
  // has no children of its own either.
  if (::killpg(pid_, SIGKILL) == 0) return true;
  return ::kill(pid_, SIGKILL) == 0;
}

}  // namespace platform
