// Process jobs: a started child process together with every process it starts in turn, killed as
// one tree.
//
// The sidecar starts coding agents that start helpers of their own (a CLI, a language server, a
// shell). When an agent instance is destroyed, or the sidecar ends for any reason, none of them may
// be left running. Linux has no job object, so a job is made of four pieces:
//   - the child leads a new process group, which its descendants inherit: terminate() sends
//     SIGKILL to the whole group;
//   - the child gets PR_SET_PDEATHSIG = SIGKILL, so it dies with the sidecar even when the sidecar
//     is killed with SIGKILL and can clean nothing up itself;
//   - the sidecar is a child subreaper (init_process_jobs()), so descendants orphaned by the death
//     of their parent are re-parented to us, stay in their group, and are reaped by us: every
//     child that is not one a caller waits for itself (see fork_owned() below) is reaped as it
//     ends, also one that left its group (a shell's "setsid cmd &");
//   - the leader is known by a pidfd, and it is not reaped before the job is closed: its zombie
//     keeps the pid and the group id reserved, so neither signal can reach a recycled process.
// A job closes when its last shared_ptr holder lets go: the group is killed (if the leader had not
// yet ended, it is killed with it) and the leader and every group member that became our child are
// reaped, on a background thread, so closing never blocks the caller.
//
// init_process_jobs() also ignores SIGPIPE (a write to a pipe whose reader is gone must fail with
// EPIPE rather than kill us) and kills every open job's group when SIGTERM, SIGINT, SIGHUP or
// SIGQUIT end the process; kill_all_jobs() does the same on an orderly exit.
//
// PR_SET_PDEATHSIG fires when the *thread* that forked the child ends, not only the process: start
// children from a thread that lives as long as the process (the sidecar starts them on its main
// thread).
//
// Thread safety: every function and every ProcessJob member may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quarn_platform {

// Once, early, before any job is started (later calls do nothing).
base::Status init_process_jobs();

// Kills the process group of every open job (orderly shutdown). Jobs stay open; their holders
// close them as usual.
void kill_all_jobs();

// Children a caller waits for itself, and the reaper of all the others.
//
// As a subreaper we inherit every orphan below us; none may stay a zombie. A blanket
// waitpid(-1) would take the exit status of a child whose owner waits for it (a job's leader, a
// terminal's shell), so every fork of a process that called init_process_jobs() goes through
// fork_owned(): it records the new pid as owned before the reaper can see it (the reaper's scan
// and the fork exclude each other), and the owner calls release_owned() once it has reaped it.
// On SIGCHLD (SA_RESTART), a thread of its own lists our children (/proc/self/task/*/children)
// and reaps, without blocking, each one that is not owned; owned ones are left to their owners.
//
// fork_owned() runs `fork_call` (fork, forkpty, ...) and returns what it returned; in the child
// it returns 0 having touched nothing, so the child may go on with async-signal-safe calls only.
pid_t fork_owned(const std::function<pid_t()>& fork_call);
void release_owned(pid_t pid);

struct ProcessSpec {
  std::string program;  // a path, or a name looked up in the PATH of `env`
  std::vector<std::string> args;  // arguments after the program name
  std::vector<std::pair<std::string, std::string>> env;  // the child's whole environment
  std::optional<std::filesystem::path> cwd;  // working folder; ours when absent
};

// How a process ended: `code` for an exit, `signal` for a kill (never both).
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  // The status as one number in the shell's convention: the exit code, or 128 + the signal.
  int shell_code() const { return code ? *code : 128 + signal.value_or(0); }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// Why a start failed: the failed step and the system's errno (EAGAIN is worth a retry).
struct SpawnFailure {
  std::string step;
  int os_error = 0;
  std::string message() const;  // "<step>: <strerror>"
};

// The parent's ends of the child's standard streams (close-on-exec, blocking). The caller owns
// them.
struct ChildPipes {
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

class ProcessJob {
 public:
  // Starts the child in a new job with piped standard streams.
  static std::expected<std::shared_ptr<ProcessJob>, SpawnFailure> start(const ProcessSpec& spec, ChildPipes& pipes);

  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  pid_t pid() const { return pid_; }

  // A descriptor that turns readable once the leader has ended (a pidfd, owned by the job; -1 when
  // the kernel gives none). For event loops: wait for readable, then call exit_status().
  int exit_descriptor() const { return pidfd_; }

  // The leader's status once it has ended, without reaping it; nothing while it runs.
  std::optional<ExitStatus> exit_status() const;

  // Blocks until the leader has ended; its status.
  ExitStatus wait_exit() const;

  // For a leader that has ended: closing the job then kills nothing and waits for nothing of its
  // group, so what the program started in the background and left running lives on (reaped by
  // whoever becomes its parent). The leader itself is still reaped.
  void leave_group();

  // SIGKILL to the whole group (and to the leader by its pidfd, should it have left the group).
  // Succeeds when the signals were sent or there was nothing left alive to send them to; fails
  // with the system's error text when the kernel refused ("Failed to terminate job: ...").
  base::Status terminate();

 private:
  ProcessJob(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

  const pid_t pid_;
  const int pidfd_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool group_left_ = false;
};

}  // namespace quarn_platform
