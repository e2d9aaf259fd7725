// The seam between start-up and the agent hub: start-up hands over the state it prepared, and the
// hub serves the desktop program on standard input and output until that connection ends.
#pragma once

#include <cstdint>
#include <filesystem>

#include "quarn-server/state.h"

namespace quarn_server {

struct HubContext {
  ServerState state;
  std::filesystem::path data_dir;
  std::uint64_t start_time = 0;
  bool debug = false;
};

// Returns the process exit code: 0 when standard input closes, 1 when the standard streams fail.
int run_acp_hub(HubContext context);

}  // namespace quarn_server
