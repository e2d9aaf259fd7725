// Process jobs against real processes: /bin/sh scripts that start helpers of their own, checked
// through /proc. Waits for a process to vanish poll with a generous deadline; they assert what
// happens, never how fast. The one bound is that of a killed guardian's tree: gone within a second.
// Processes not our own children are held, and signalled, by pidfd only.
#include "platform/process_job.h"

#include "platform/tests/held_process.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn_platform {
namespace {

using namespace std::chrono_literals;
using quarn_test::all_gone_within;
using quarn_test::Held;
using quarn_test::kill_survivors;

std::vector<std::pair<std::string, std::string>> test_env() {
  return {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}};
}

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 when the process is gone.
char proc_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return 0;
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

pid_t proc_parent(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

bool gone_eventually(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (proc_state(pid) == 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool dead_eventually(pid_t pid) {  // gone or a zombie that its parent has not reaped yet
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const char s = proc_state(pid);
    if (s == 0 || s == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// True once `pid` leads a session of its own (a "setsid cmd &" is reported before setsid ran).
bool own_session_eventually(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::getsid(pid) == pid) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Kibibytes of VmRSS in /proc/<pid>/status; -1 when not found.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

struct Started {
  std::shared_ptr<ProcessJob> job;
  ChildPipes pipes;
};

Started start_sh(const std::string& script) {
  ChildPipes pipes;
  auto job = ProcessJob::start({.program = "sh", .args = {"-c", script}, .env = test_env(), .cwd = std::nullopt}, pipes);
  EXPECT_TRUE(job.has_value()) << (job ? "" : job.error().message());
  return {job ? *job : nullptr, pipes};
}

void close_pipes(ChildPipes& p) {
  for (int fd : {p.stdin_fd, p.stdout_fd, p.stderr_fd})
    if (fd >= 0) ::close(fd);
}

class ProcessJobTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(init_process_jobs()); }
};

TEST_F(ProcessJobTest, PipesCarryTheStandardStreams) {
  auto s = start_sh("read line; echo \"out:$line\"; echo \"err:$line\" >&2");
  ASSERT_NE(s.job, nullptr);
  ASSERT_EQ(::write(s.pipes.stdin_fd, "hi\n", 3), 3);
  EXPECT_EQ(read_line(s.pipes.stdout_fd), "out:hi");
  EXPECT_EQ(read_line(s.pipes.stderr_fd), "err:hi");
  EXPECT_EQ(s.job->wait_exit(), (ExitStatus{.code = 0, .signal = std::nullopt}));
  close_pipes(s.pipes);
}

TEST_F(ProcessJobTest, ExitStatusIsReadWithoutReaping) {
  struct Case {
    std::string script;
    ExitStatus status;
    int shell_code;
  };
  const Case cases[] = {
      {"exit 3", {.code = 3, .signal = std::nullopt}, 3},
      {"exit 0", {.code = 0, .signal = std::nullopt}, 0},
      {"kill -9 $$", {.code = std::nullopt, .signal = SIGKILL}, 137},
  };
  for (const auto& c : cases) {
    auto s = start_sh(c.script);
    ASSERT_NE(s.job, nullptr);
    EXPECT_EQ(s.job->wait_exit(), c.status) << c.script;
    EXPECT_EQ(s.job->exit_status(), c.status) << c.script;
    EXPECT_EQ(s.job->wait_exit().shell_code(), c.shell_code);
    // Not reaped: the zombie keeps the pid (and the group id) reserved until the job closes.
    EXPECT_EQ(proc_state(s.job->pid()), 'Z') << c.script;
    const pid_t pid = s.job->pid();
    s.job.reset();
    EXPECT_TRUE(gone_eventually(pid)) << c.script;
    close_pipes(s.pipes);
  }
}

TEST_F(ProcessJobTest, RunningLeaderHasNoStatusAndLeadsItsOwnGroup) {
  auto s = start_sh("exec sleep 100");
  ASSERT_NE(s.job, nullptr);
  EXPECT_EQ(s.job->exit_status(), std::nullopt);
  EXPECT_EQ(::getpgid(s.job->pid()), s.job->pid());
  EXPECT_GE(s.job->exit_descriptor(), 0);
  ASSERT_TRUE(s.job->terminate());
  EXPECT_EQ(s.job->wait_exit().signal, SIGKILL);
  close_pipes(s.pipes);
}

TEST_F(ProcessJobTest, TerminateKillsTheWholeTreeAndClosingReapsIt) {
  // The leader starts a grandchild in its group and one that leaves it (setsid), and reports both.
  auto s = start_sh("sleep 100 & echo $!; setsid sleep 100 & echo $!; wait");
  ASSERT_NE(s.job, nullptr);
  const pid_t grandchild = std::stoi(read_line(s.pipes.stdout_fd));
  const pid_t escaped = std::stoi(read_line(s.pipes.stdout_fd));
  const pid_t leader = s.job->pid();
  ASSERT_NE(proc_state(grandchild), 0);
  EXPECT_EQ(::getpgid(grandchild), leader);
  ASSERT_TRUE(own_session_eventually(escaped));

  ASSERT_TRUE(s.job->terminate());
  EXPECT_EQ(s.job->wait_exit().signal, SIGKILL);
  EXPECT_TRUE(dead_eventually(grandchild));
  EXPECT_TRUE(dead_eventually(escaped));
  // Terminating again, or after the end, is not an error.
  EXPECT_TRUE(s.job->terminate());

  s.job.reset();
  // Reaped by the guardian, their subreaper, and the guardian by us: no zombie is left.
  EXPECT_TRUE(gone_eventually(leader));
  EXPECT_TRUE(gone_eventually(grandchild));
  EXPECT_TRUE(gone_eventually(escaped));
  close_pipes(s.pipes);
}

TEST_F(ProcessJobTest, OrphansComeBackToTheJobsGuardian) {
  auto s = start_sh("sleep 100 & echo $!");  // the leader exits at once, leaving the sleep behind
  ASSERT_NE(s.job, nullptr);
  const pid_t orphan = std::stoi(read_line(s.pipes.stdout_fd));
  const pid_t guardian = proc_parent(s.job->pid());
  EXPECT_NE(guardian, ::getpid());
  // The guardian is a child of the job forker, which is ours.
  const pid_t forker = proc_parent(guardian);
  EXPECT_NE(forker, ::getpid());
  EXPECT_EQ(proc_parent(forker), ::getpid());
  EXPECT_EQ(s.job->wait_exit().code, 0);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (proc_parent(orphan) != guardian && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(proc_parent(orphan), guardian);
  // Closing the job ends what is left of its tree, and the guardian with it.
  s.job.reset();
  EXPECT_TRUE(gone_eventually(orphan));
  EXPECT_TRUE(gone_eventually(guardian));
  close_pipes(s.pipes);
}

// With JobEnd::with_leader the leader's end is the tree's: what it left running, in its group or
// not, is killed, and everything is reaped, the leader and the guardian too. The job still answers.
TEST_F(ProcessJobTest, WithLeaderTheTreeEndsAndIsReapedWhenTheLeaderEnds) {
  ChildPipes pipes;
  auto job = ProcessJob::start({.program = "sh",
                                .args = {"-c", "sleep 100 & echo $!; setsid sleep 100 & echo $!; read x; exit 5"},
                                .env = test_env(),
                                .cwd = std::nullopt},
                               pipes, JobEnd::with_leader);
  ASSERT_TRUE(job.has_value()) << job.error().message();
  const pid_t leader = (*job)->pid();
  const pid_t grouped = std::stoi(read_line(pipes.stdout_fd));
  const pid_t escaped = std::stoi(read_line(pipes.stdout_fd));
  const pid_t guardian = proc_parent(leader);
  ASSERT_TRUE(own_session_eventually(escaped));
  ASSERT_EQ(::write(pipes.stdin_fd, "go\n", 3), 3);
  EXPECT_EQ((*job)->wait_exit(), (ExitStatus{.code = 5, .signal = std::nullopt}));
  for (pid_t pid : {leader, grouped, escaped, guardian}) EXPECT_TRUE(gone_eventually(pid)) << pid;
  EXPECT_EQ((*job)->exit_status(), (ExitStatus{.code = 5, .signal = std::nullopt}));
  EXPECT_TRUE((*job)->terminate());
  EXPECT_EQ((*job)->wait_exit().code, 5);
  job->reset();
  close_pipes(pipes);
}

// An orphan that left its group (a shell's "setsid cmd &") is reaped when it ends, while the
// children whose owners wait for them keep their exit status: a job's leader and a child made
// with fork_owned() are left alone.
TEST_F(ProcessJobTest, AdoptedStraysAreReapedAndOwnedChildrenAreLeftToTheirOwners) {
  const pid_t owned = fork_owned([] { return ::fork(); });
  ASSERT_GE(owned, 0);
  if (owned == 0) ::_exit(7);
  ASSERT_TRUE(dead_eventually(owned));

  char marker[] = "/tmp/quarn-stray-XXXXXX";
  const int fd = ::mkstemp(marker);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const std::string file(marker);
  auto s = start_sh("setsid sh -c 'echo $$ > " + file + "; exec sleep 0.2' & until [ -s " + file +
                    " ]; do sleep 0.01; done; cat " + file);
  ASSERT_NE(s.job, nullptr);
  const pid_t stray = std::stoi(read_line(s.pipes.stdout_fd));
  EXPECT_EQ(s.job->wait_exit().code, 0);
  EXPECT_NE(::getpgid(stray), s.job->pid());
  EXPECT_TRUE(gone_eventually(stray));  // no zombie of it stays behind

  // The reaper has looked since both ended, and left them to their owners.
  EXPECT_EQ(proc_state(s.job->pid()), 'Z');
  int status = 0;
  ASSERT_EQ(::waitpid(owned, &status, WNOHANG), owned);
  release_owned(owned);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  s.job.reset();
  close_pipes(s.pipes);
  std::remove(marker);
}

TEST_F(ProcessJobTest, StartFailuresNameTheStepAndTheError) {
  struct Case {
    ProcessSpec spec;
    std::string step;
    int error;
  };
  const Case cases[] = {
      {{.program = "/nonexistent/agent", .args = {}, .env = test_env(), .cwd = std::nullopt}, "execve", ENOENT},
      {{.program = "no-such-program-anywhere", .args = {}, .env = test_env(), .cwd = std::nullopt}, "execve", ENOENT},
      {{.program = "sh", .args = {}, .env = test_env(), .cwd = "/nonexistent-folder"}, "chdir", ENOENT},
  };
  for (const auto& c : cases) {
    ChildPipes pipes;
    auto job = ProcessJob::start(c.spec, pipes);
    ASSERT_FALSE(job.has_value()) << c.spec.program;
    EXPECT_EQ(job.error().step, c.step);
    EXPECT_EQ(job.error().os_error, c.error);
    EXPECT_EQ(pipes.stdin_fd, -1);
  }
}

TEST_F(ProcessJobTest, ProgramIsFoundOnTheChildsPathAndStartsInItsFolder) {
  ChildPipes pipes;
  auto job = ProcessJob::start(
      {.program = "sh", .args = {"-c", "pwd; echo $QUARN_X"}, .env = {{"PATH", "/bin"}, {"QUARN_X", "y"}}, .cwd = "/tmp"},
      pipes);
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(read_line(pipes.stdout_fd), "/tmp");
  EXPECT_EQ(read_line(pipes.stdout_fd), "y");
  close_pipes(pipes);
}

// The owner program (helpers/process_job_owner.cpp) starts a job whose leader has a child, which
// has a child of its own that left the group and the session (setsid), reports the three pids,
// and then waits to be ended by the test in the way the case names. It is exec'd, not a fork of
// this threaded test program, so that it runs as the sidecar does.
void run_owner_and_end_it(int how) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // Forked as a child this process waits for itself: the stray-child reaper leaves it alone.
  const pid_t owner = fork_owned([] { return ::fork(); });
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    ::close(report[0]);
    if (::dup2(report[1], STDOUT_FILENO) < 0) ::_exit(126);
    ::close(report[1]);
    ::execl(QUARN_PROCESS_JOB_OWNER, QUARN_PROCESS_JOB_OWNER, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(report[1]);
  // Should a check below fail before the owner is ended and reaped, it goes at the return: our
  // unreaped child, so its pid is still its own.
  struct EndAtReturn {
    pid_t pid;
    bool reaped = false;
    ~EndAtReturn() {
      if (reaped) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      release_owned(pid);
    }
  } owner_end{owner};
  std::istringstream pids(read_line(report[0]));
  ::close(report[0]);
  pid_t leader_pid = 0, child_pid = 0, escaped_pid = 0;
  pids >> leader_pid >> child_pid >> escaped_pid;
  ASSERT_GT(leader_pid, 0);
  ASSERT_GT(child_pid, 0);
  ASSERT_GT(escaped_pid, 0);
  ASSERT_TRUE(own_session_eventually(escaped_pid));
  const pid_t guardian_pid = proc_parent(leader_pid);
  const pid_t forker_pid = proc_parent(guardian_pid);
  // Each held by a pidfd first, then checked, through the chain of parents up to the owner (our
  // unreaped child), to be the tree's: a process that came by one of these pids later has no place
  // in that chain.
  const Held forker(forker_pid), guardian(guardian_pid), leader(leader_pid), child(child_pid), escaped(escaped_pid);
  const std::vector<const Held*> tree = {&forker, &guardian, &leader, &child, &escaped};
  for (const Held* h : tree) ASSERT_TRUE(h->held()) << h->pid();
  ASSERT_EQ(proc_parent(forker_pid), owner);
  ASSERT_EQ(proc_parent(guardian_pid), forker_pid);
  ASSERT_EQ(proc_parent(leader_pid), guardian_pid);
  ASSERT_EQ(proc_parent(child_pid), leader_pid);
  ASSERT_EQ(proc_parent(escaped_pid), child_pid);
  for (const Held* h : tree) ASSERT_FALSE(h->gone()) << h->pid();

  ASSERT_EQ(::kill(owner, how), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  owner_end.reaped = true;
  release_owned(owner);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Whatever ended the owner, nothing of the tree is left, not even a zombie: the guardian reaps
  // the tree and this process (a subreaper, as the desktop's guardian is) reaps the guardian and
  // the forker.
  const bool all_gone = all_gone_within(tree, 20s);
  for (const Held* h : tree) EXPECT_TRUE(h->gone()) << "signal " << how << ", pid " << h->pid();
  if (!all_gone) kill_survivors(tree);
}

TEST_F(ProcessJobTest, ChildrenDieWithTheirOwnerWhateverEndsIt) {
  for (int how : {SIGKILL, SIGTERM, SIGINT, SIGHUP}) run_owner_and_end_it(how);
}

// A job whose leader started a helper in its group and one that left it (setsid), each process
// from the forker down held by a pidfd and then checked to stand where the tree puts it (a
// process that came by one of these pids later has no place in that chain).
struct HeldTree {
  Started s;
  std::unique_ptr<Held> forker, guardian, leader, grouped, escaped;
  std::vector<const Held*> below_forker() const { return {guardian.get(), leader.get(), grouped.get(), escaped.get()}; }
};

void hold_sleeping_tree(HeldTree& t) {
  t.s = start_sh("sleep 100 & echo $!; setsid sleep 100 & echo $!; wait");
  ASSERT_NE(t.s.job, nullptr);
  const pid_t leader = t.s.job->pid();
  const pid_t grouped = std::stoi(read_line(t.s.pipes.stdout_fd));
  const pid_t escaped = std::stoi(read_line(t.s.pipes.stdout_fd));
  ASSERT_TRUE(own_session_eventually(escaped));
  const pid_t guardian = proc_parent(leader);
  const pid_t forker = proc_parent(guardian);
  t.forker = std::make_unique<Held>(forker);
  t.guardian = std::make_unique<Held>(guardian);
  t.leader = std::make_unique<Held>(leader);
  t.grouped = std::make_unique<Held>(grouped);
  t.escaped = std::make_unique<Held>(escaped);
  for (const Held* h : {t.forker.get(), t.guardian.get(), t.leader.get(), t.grouped.get(), t.escaped.get()})
    ASSERT_TRUE(h->held()) << h->pid();
  ASSERT_EQ(proc_parent(forker), ::getpid());
  ASSERT_EQ(proc_parent(guardian), forker);
  ASSERT_EQ(proc_parent(leader), guardian);
  ASSERT_EQ(proc_parent(grouped), leader);
  ASSERT_EQ(proc_parent(escaped), leader);
  ASSERT_EQ(::getpgid(grouped), leader);
  ASSERT_NE(::getpgid(escaped), leader);
}

// A guardian killed from outside takes its tree with it: the job forker, a subreaper above every
// guardian, adopts the tree as it comes apart and kills and reaps each process that comes to it
// (the leader's group at once), in the group or not.
TEST_F(ProcessJobTest, AKilledGuardiansTreeIsGoneWithinASecond) {
  HeldTree t;
  ASSERT_NO_FATAL_FAILURE(hold_sleeping_tree(t));
  const auto tree = t.below_forker();
  ASSERT_TRUE(t.guardian->signal(SIGKILL));
  const bool all_gone = all_gone_within(tree, 1s);
  for (const Held* h : tree) EXPECT_TRUE(h->gone()) << "pid " << h->pid();
  if (!all_gone) kill_survivors(tree);
  // The leader died by its death signal, and the job says so.
  EXPECT_EQ(t.s.job->wait_exit().signal, SIGKILL);
  EXPECT_TRUE(t.s.job->terminate());
  t.s.job.reset();
  close_pipes(t.s.pipes);
}

// The forker killed: every guardian has it as its death signal and ends its tree; the next start
// has a new forker.
TEST_F(ProcessJobTest, AKilledForkerEndsEveryTreeAndTheNextStartHasANewOne) {
  HeldTree t;
  ASSERT_NO_FATAL_FAILURE(hold_sleeping_tree(t));
  auto tree = t.below_forker();
  tree.push_back(t.forker.get());
  const pid_t forker_pid = t.forker->pid();
  ASSERT_TRUE(t.forker->signal(SIGKILL));
  const bool all_gone = all_gone_within(tree, 20s);
  for (const Held* h : tree) EXPECT_TRUE(h->gone()) << "pid " << h->pid();
  if (!all_gone) kill_survivors(tree);
  EXPECT_EQ(t.s.job->wait_exit().signal, SIGKILL);
  t.s.job.reset();
  close_pipes(t.s.pipes);

  auto next = start_sh("echo started");
  ASSERT_NE(next.job, nullptr);
  EXPECT_EQ(read_line(next.pipes.stdout_fd), "started");
  EXPECT_EQ(next.job->wait_exit().code, 0);
  const pid_t new_forker = proc_parent(proc_parent(next.job->pid()));
  EXPECT_NE(new_forker, forker_pid);
  EXPECT_EQ(proc_parent(new_forker), ::getpid());
  next.job.reset();
  close_pipes(next.pipes);
}

// A guardian holds no share of its owner's heap: it is forked from the forker, which was started
// (by init_process_jobs) before the heap grew. With 200 MiB written here, the guardian's resident
// set stays far below that, though a fork of this process would count all of it as resident.
TEST_F(ProcessJobTest, TheGuardianHoldsNoShareOfTheOwnersHeap) {
  ASSERT_TRUE(start_job_forker());  // runs already (or again, after a test that killed it)
  constexpr std::size_t kHeap = std::size_t{200} << 20;
  std::vector<char> heap(kHeap);
  std::memset(heap.data(), 1, heap.size());
  ASSERT_GT(resident_kib(::getpid()), static_cast<long>(kHeap >> 10));
  auto s = start_sh("exec sleep 100");
  ASSERT_NE(s.job, nullptr);
  const pid_t guardian = proc_parent(s.job->pid());
  const long guardian_kib = resident_kib(guardian);
  ASSERT_GT(guardian_kib, 0);
  EXPECT_LT(guardian_kib, static_cast<long>(kHeap >> 10) / 4) << "the guardian's VmRSS in KiB";
  EXPECT_EQ(heap[kHeap / 2], 1);
  ASSERT_TRUE(s.job->terminate());
  s.job.reset();
  close_pipes(s.pipes);
}

}  // namespace
}  // namespace quarn_platform
