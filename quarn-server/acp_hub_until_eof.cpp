// Stand-in for the agent hub until it exists: the sidecar reads its standard input to the end and
// exits 0, so the desktop program's start and stop of the sidecar already behave as they will.
// The hub's implementation of `run_acp_hub` replaces this file.
#include <unistd.h>

#include <cerrno>

#include "quarn-server/acp_hub.h"

namespace quarn_server {

int run_acp_hub(HubContext) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return 0;
    if (n < 0 && errno != EINTR) return 1;
  }
}

}  // namespace quarn_server
