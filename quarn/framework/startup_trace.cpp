#include "quarn/framework/startup_trace.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace framework {

void startup_mark(const char* what) {
  static const int fd = [] {
    const char* file = std::getenv("QUARN_STARTUP_TRACE");
    return file != nullptr && *file != '\0' ? ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
  }();
  if (fd < 0) return;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  char line[160];
  const int n = std::snprintf(line, sizeof line, "%lld %s\n",
                              static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, what);
  // One write per line: marks of several threads do not interleave within a line.
  if (n > 0) (void)!::write(fd, line, static_cast<std::size_t>(n < static_cast<int>(sizeof line) ? n : sizeof line - 1));
}

}  // namespace framework
