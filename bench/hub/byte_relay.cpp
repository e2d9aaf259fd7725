// The least a relay between the desktop program and an agent can be, for the hub benchmark:
//
//   hub_byte_relay COMMAND [ARGS...]
//
// Runs COMMAND on two pipes and copies bytes both ways (standard input to the command's, the
// command's standard output to ours) on one thread that sleeps in epoll between reads, as the
// sidecar's instance threads do, without reading the messages. Ends when the command's output
// ends (with its exit status).
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool write_all(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hub_byte_relay COMMAND [ARGS...]\n");
    return 2;
  }
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    std::perror("pipe2");
    return 1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::execvp(argv[1], argv + 1);
    std::perror("execvp");
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const int poller = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event in{};
  in.events = EPOLLIN;
  in.data.fd = 0;
  ::epoll_ctl(poller, EPOLL_CTL_ADD, 0, &in);
  epoll_event out{};
  out.events = EPOLLIN;
  out.data.fd = from_child[0];
  ::epoll_ctl(poller, EPOLL_CTL_ADD, from_child[0], &out);
  static char buffer[1 << 16];
  for (;;) {
    epoll_event ready[2];
    const int n = ::epoll_wait(poller, ready, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (fd == 0) {
          // Our input ended: so does the command's; its output is still relayed to its end.
          ::close(to_child[1]);
          ::epoll_ctl(poller, EPOLL_CTL_DEL, 0, nullptr);
          continue;
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      }
      if (!write_all(fd == 0 ? to_child[1] : 1, buffer, got) && fd != 0) return 1;
    }
  }
  return 1;
}
