// Processes that are not the test's own children, held by a pidfd: no later process with the same
// pid can stand in for one, so a test signals and checks them through that descriptor only.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace quarn_test {

// A process held by a pidfd, which no later process of the same pid can stand in for: it is
// signalled and checked through that descriptor only.
class Held {
 public:
  // Takes `pid`'s pidfd; the caller then checks that it holds the process it means (the check
  // runs after the pidfd was taken, so the process checked is the one held, or the check fails).
  explicit Held(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Held() {
    if (fd_ >= 0) ::close(fd_);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  pid_t pid() const { return pid_; }
  bool held() const { return fd_ >= 0; }
  // Reaped (a zombie still takes the null signal).
  bool gone() const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) != 0 && errno == ESRCH; }
  bool signal(int sig) const { return fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) == 0; }

 private:
  pid_t pid_;
  int fd_;
};

// Waits until every one of `held` is gone (reaped), `limit` at most; false if one is left. A
// deadline, not a measure of speed.
inline bool all_gone_within(const std::vector<const Held*>& held, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const Held* h : held) all = all && h->gone();
    if (all) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Should a check have failed: SIGKILL, through its pidfd, to each of `held` that is still there.
inline void kill_survivors(const std::vector<const Held*>& held) {
  for (const Held* h : held)
    if (!h->gone()) h->signal(SIGKILL);
}

}  // namespace quarn_test
