#include "platform/captured_run.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace quarn_platform {
namespace {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

base::Result<CapturedRun> run_captured(const ProcessSpec& spec, std::chrono::milliseconds limit, std::size_t cap,
                                       Background background) {
  const auto deadline = Clock::now() + limit;
  ChildPipes pipes;
  auto started = ProcessJob::start(spec, pipes);
  if (!started) return base::fail(started.error().message());
  std::shared_ptr<ProcessJob> job = std::move(*started);
  // Nothing to read: the program sees the end of its input at once.
  ::close(pipes.stdin_fd);

  CapturedRun run;
  int fds[2] = {pipes.stdout_fd, pipes.stderr_fd};
  std::string* sinks[2] = {&run.out, &run.err};
  char buffer[64 * 1024];
  bool stop = false;
  // Left in the background, a child may hold the pipes open long after the program ended: then
  // the program's end, not the pipes', ends the reading.
  const int exit_fd = background == Background::left ? job->exit_descriptor() : -1;
  while (!stop && (fds[0] >= 0 || fds[1] >= 0)) {
    pollfd pfd[3] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int ready = ::poll(pfd, exit_fd >= 0 ? 3 : 2, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      run.timed_out = ready == 0;
      break;
    }
    if (exit_fd >= 0 && pfd[2].revents != 0) {
      // Everything the program wrote is in the pipes now; what is there is taken, nothing waited for.
      for (int i = 0; i < 2; ++i) {
        int pending = 0;
        if (fds[i] < 0 || ::ioctl(fds[i], FIONREAD, &pending) != 0) continue;
        while (pending > 0) {
          const auto want = std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(pending));
          const ssize_t n = ::read(fds[i], buffer, want);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
          pending -= static_cast<int>(n);
        }
        if (sinks[i]->size() > cap) run.too_large = true;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || pfd[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i]);
        fds[i] = -1;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
      if (sinks[i]->size() > cap) {
        run.too_large = true;
        stop = true;
      }
    }
  }
  for (int& fd : fds)
    if (fd >= 0) ::close(fd);

  // Both pipes are closed: the program is ending, or it closed them and runs on. Either way it has
  // until the deadline.
  if (!run.timed_out && !run.too_large) {
    const int fd = job->exit_descriptor();
    if (fd >= 0) {
      pollfd pfd{fd, POLLIN, 0};
      int ready;
      while ((ready = ::poll(&pfd, 1, remaining_ms(deadline))) < 0 && errno == EINTR) {
      }
      if (ready == 0) run.timed_out = true;
    }
  }
  if (run.timed_out || run.too_large) {
    (void)job->terminate();
  } else if (background == Background::left) {
    job->leave_group();
  }
  run.status = job->wait_exit();
  return run;
}

}  // namespace quarn_platform
