// Process jobs: a started child process together with every process it starts in turn, killed as
// one tree.
//
// The sidecar starts coding agents that start helpers of their own (a CLI, a language server, a
// shell, and whatever those start, in a session of their own or not). When an agent instance is
// destroyed, or the sidecar ends for any reason, none of them may be left running. Linux has no job
// object, and a process group alone is not one: a helper may leave the group (setsid), and the
// helpers of a parent that died are adopted by whoever is up the tree. So every job has a guardian,
// and every guardian is forked by one small process, the job forker:
//
//   owner -> forker -> guardian -> leader (the program asked for) -> its helpers ...
//
//   - the forker is a fork of the owner made once, early (init_process_jobs(), or
//     start_job_forker() first thing in main()), while the owner's heap is small. It execs nothing
//     and holds nothing of the owner's open but its socket; each start is a request on it (the
//     plan as text, the child's descriptors passed along), and the forker forks a guardian for it.
//     So a guardian shares no more of the owner's memory than the forker does, however big the
//     owner has grown. (An exec'd guardian program would hold even less, but it would have to be
//     found and shipped next to every program that starts jobs, or be the owner's own executable
//     with all its libraries loaded again for each job.) The forker is a child subreaper with a
//     group of its own: a guardian killed from outside leaves its tree to it, and it kills every
//     child of its that is not one of its guardians, with that child's group (the leader's, when
//     the leader comes), and reaps it, again as their orphans come to it, so the tree is gone at
//     once. It ends when its socket ends, that is when the owner is gone, by any death (or exec):
//     not by a death signal, which would fire with whichever thread happened to start it. SIGTERM
//     makes it pass SIGTERM to each guardian;
//   - the guardian is a child subreaper, so every process of the tree that loses its parent, in the
//     leader's group or not, becomes its child; it reaps each one as it ends. It has a group of its
//     own, outside the leader's and the owner's, so that no signal meant for a group reaches it;
//   - the guardian gets PR_SET_PDEATHSIG = SIGTERM, fired by the forker's end (the forker has one
//     thread): on it, on SIGTERM, and on the end of its control socket (the owner's end goes with
//     the owner too) it kills the leader's group, then every child it has, again and again as their
//     orphans come to it, until it has no child left, and exits. The leader, whose death signal is
//     SIGKILL, dies with it;
//   - the leader leads a new process group and is the guardian's child; the guardian keeps it
//     unreaped until the job closes, so that its pid and group id stay reserved and no signal of
//     the guardian can reach a recycled process. The guardian and the forker only signal processes
//     that are their own unreaped children, or the group of the same number as one;
//   - the owner talks to the guardian over a socket (terminate, leave the group, and its end: the
//     job closed) and hears the leader's end on a pipe, which is the job's exit descriptor. The
//     owner signals nothing but the forker (its own child), through a pidfd, and reaps the forker
//     if it ends, on a thread of its own; the forker reaps the guardians. A start after the forker
//     ended (killed from outside: its guardians ended every tree) starts a new one.
// A cgroup would hold the tree too, but a normal user session is seldom given one to create; a
// watcher outside the tree could not find the orphans after the owner is gone. The owner cannot
// tell a dead guardian's orphans from its other adopted strays; the forker, whose only other
// children are its guardians, can.
//
// A job closes when its last shared_ptr holder lets go: the guardian ends the whole tree (the
// leader too, if it still ran), reaps it and exits, off the caller's thread, so closing never
// blocks the caller. With JobEnd::with_leader, the leader's end does the same at once: nothing of
// the tree stays, not even the leader's zombie, and the job answers from what it heard.
//
// init_process_jobs() makes the owner a child subreaper too (it adopts what is left when a forker
// ends, and reaps it), ignores SIGPIPE (a write to a pipe whose reader is gone must fail with EPIPE
// rather than kill us), starts the forker and ends every open job's tree when SIGTERM, SIGINT,
// SIGHUP or SIGQUIT end the process; kill_all_jobs() does the same on an orderly exit. A process
// that starts jobs without it (the desktop program) calls start_job_forker() first thing; else the
// first start starts the forker, from the heap of that moment.
//
// The forker is a fork of a possibly threaded process that never execs, and so is each guardian:
// they make only async-signal-safe calls, and each closes every descriptor it inherited but its
// own. A fork of the owner that neither execs nor exits would keep the forker's socket open, and
// with it the trees, after the owner's end; no fork of ours does.
//
// Thread safety: every function and every ProcessJob member may be called from any thread, and
// jobs may be started from any thread.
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

// Starts the forker, if none runs: first thing in main() of a program that starts jobs without
// init_process_jobs(), so that it is forked while the heap is small. Fails as a start would.
base::Status start_job_forker();

// Ends the process tree of every open job (orderly shutdown). Jobs stay open; their holders close
// them as usual.
void kill_all_jobs();

// Children a caller waits for itself, and the reaper of all the others.
//
// As a subreaper we inherit every orphan below us (what a forker that ended leaves, a terminal's
// background commands); none may stay a zombie. A blanket waitpid(-1) would take the exit status of
// a child whose owner waits for it (the job forker, a terminal's shell), so every fork of a process
// that called init_process_jobs() goes through fork_owned(): it records the new pid as owned
// before the reaper can see it (the reaper's scan and the fork exclude each other), and the owner
// calls release_owned() once it has reaped it.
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
  // Working folder; ours when absent. (The program inherits the rest of its state, the umask and
  // the limits among them, from the forker: ours as they were when it started. Nothing of ours
  // changes them, nor the folder.)
  std::optional<std::filesystem::path> cwd;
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

// What ends a job's tree besides terminate().
enum class JobEnd {
  on_close,     // closing the job; until then the leader's zombie keeps its pid and group
  with_leader,  // also the leader's end: the rest of the tree is killed and everything reaped at once
};

class ProcessJob {
 public:
  // Starts the child in a new job with piped standard streams.
  static std::expected<std::shared_ptr<ProcessJob>, SpawnFailure> start(const ProcessSpec& spec, ChildPipes& pipes,
                                                                         JobEnd end = JobEnd::on_close);

  ~ProcessJob();
  ProcessJob(const ProcessJob&) = delete;
  ProcessJob& operator=(const ProcessJob&) = delete;

  pid_t pid() const { return pid_; }

  // A descriptor that turns readable once the leader has ended, and stays so (owned by the job).
  // For event loops: wait for readable, then call exit_status().
  int exit_descriptor() const { return status_fd_; }

  // The leader's status once it has ended; nothing while it runs. A leader whose guardian was
  // killed from outside died by its death signal: SIGKILL.
  std::optional<ExitStatus> exit_status() const;

  // Blocks until the leader has ended; its status.
  ExitStatus wait_exit() const;

  // For a leader that has ended: closing the job (or the owner's death, or kill_all_jobs()) then
  // kills nothing of its tree, so what the program started in the background and left running
  // lives on. The leader itself is still reaped; the guardian stays as the rest's subreaper until
  // the last of it ends, or until the forker ends (then it goes to whoever is up the tree).
  void leave_group();

  // SIGKILL to the whole tree: the leader's group, the leader, and every process the guardian
  // adopted; the job stays open and the leader's zombie stays. The guardian does the killing, so
  // the processes end just after this returns. Succeeds when the guardian was told or there was
  // nothing left alive; fails with the system's error text otherwise ("Failed to terminate job:
  // ...").
  base::Status terminate();

 private:
  ProcessJob(pid_t pid, int control_fd, int status_fd) : pid_(pid), control_fd_(control_fd), status_fd_(status_fd) {}

  const pid_t pid_;
  const int control_fd_;  // our end of the socket to the guardian (non-blocking)
  const int status_fd_;   // the guardian's report of the leader's end (non-blocking)
  mutable std::mutex mutex_;
  mutable std::optional<ExitStatus> status_;  // once heard
};

}  // namespace quarn_platform
