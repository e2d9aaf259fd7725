// quarn-acp-agent: the sidecar that the desktop program starts and speaks the Agent Client
// Protocol to over its standard streams.
#include <cstdio>
#include <exception>

#include "quarn-server/sidecar.h"

int main() {
  try {
    return quarn_server::run_sidecar();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quarn-acp-agent: unrecoverable error: %s\n", e.what());
    return 101;
  }
}
