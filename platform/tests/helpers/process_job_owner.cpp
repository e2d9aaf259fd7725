// The owner process of the process-job tests: a program of its own, started fresh by exec, so that
// it is not a fork of the multi-threaded test binary (a race detector switches itself off in such a
// child, and signals never reach the child's handlers then). It sets up process jobs, starts a job
// whose leader has a child in its group that in turn starts one in a session of its own (as an
// agent's tool may), prints "<leader pid> <child pid> <escaped grandchild pid>" on its standard
// output, and then waits to be ended.
#include <unistd.h>

#include <string>

#include "platform/process_job.h"

int main() {
  using namespace quarn_platform;
  if (!init_process_jobs()) return 2;
  ChildPipes pipes;
  auto job = ProcessJob::start(
      {.program = "sh",
       .args = {"-c", "sh -c 'echo $$; setsid sleep 100 & echo $!; exec sleep 100' & wait"},
       .env = {{"PATH", "/usr/bin:/bin"}, {"LANG", "C"}},
       .cwd = std::nullopt},
      pipes);
  if (!job) return 3;
  std::string line = std::to_string((*job)->pid());
  for (int i = 0; i < 2; ++i) {
    line += ' ';
    char c;
    while (::read(pipes.stdout_fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  }
  line += '\n';
  if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 4;
  for (;;) ::pause();
}
