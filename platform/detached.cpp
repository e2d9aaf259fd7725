/*
 * Starts a program that can outlive its caller and reports whether the start worked. The program
 * is looked up first; then a middle process opens a new session, forks again and exits at once, so
 * the caller reaps only that middle process and never the program. A close-on-exec pipe brings
 * back the errno of a failed chdir or exec.
 */
#include "platform/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/process_job.h"

extern char** environ;

namespace platform {

std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), X_OK) == 0) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env != nullptr ? path_env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // An empty PATH entry means the current directory: with "/usr/bin::/bin" the second candidate
    // for "ls" is "./ls".
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

base::Status start_detached(const std::vector<std::string>& argv, const std::optional<std::filesystem::path>& cwd) {
  if (argv.empty() || argv[0].empty()) return base::fail("no program to start");
  const auto program = find_program(argv[0]);
  if (!program) return base::fail(fmt::format("{}: {}", argv[0], std::strerror(ENOENT)));
  // Built before fork: the children make only async-signal-safe calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd ? cwd->string() : std::string();

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return base::fail(fmt::format("pipe2: {}", std::strerror(errno)));
  const pid_t middle = quarn_platform::fork_owned([] { return ::fork(); });
  if (middle < 0) {
    // Saved first, because the two close calls may overwrite errno.
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return base::fail(fmt::format("fork: {}", std::strerror(e)));
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    // The grandchild is no session leader, so opening a terminal cannot make it its controlling
    // one. The middle's exit code tells the caller whether this fork worked.
    const pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec, so each is put back to its default.
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    int error = 0;
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) {
      error = errno;
    } else {
      ::execve(program->c_str(), args.data(), environ);
      error = errno;
    }
    [[maybe_unused]] auto n = ::write(report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  quarn_platform::release_owned(middle);
  int error = 0;
  ssize_t n;
  // Returns 0 once exec has closed the last write end, which is why the caller's own copy is
  // closed before; a failure delivers the errno instead.
  while ((n = ::read(report[0], &error, sizeof error)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("fork: the program could not be started");
  if (n > 0) {
    // chdir and exec share one errno, so a directory that does not exist is named as the cause,
    // otherwise the program.
    if (!dir.empty() && error != 0 && ::access(dir.c_str(), F_OK) != 0)
      return base::fail(fmt::format("{}: {}", dir, std::strerror(error)));
    return base::fail(fmt::format("{}: {}", argv[0], std::strerror(error)));
  }
  return {};
}

}  // namespace platform
