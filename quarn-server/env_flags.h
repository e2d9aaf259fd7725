// The sidecar's environment flags. A flag is on when one of its variables is present with a
// value that is valid UTF-8, whatever the value says: "", "0" and "false" all count as set. The
// second variable is read only when the first does not count.
#pragma once

#include <chrono>
#include <string_view>

namespace quarn_server {

bool is_valid_utf8(std::string_view text);

// Present with a valid UTF-8 value.
bool env_present(const char* name);

struct SidecarFlags {
  bool debug = false;           // QUARN_DEBUG only (Node tools set DEBUG for their own ends)
  bool local_codex = false;     // USE_LOCAL_CODEX, then QUARN_USE_LOCAL_CODEX
  bool local_opencode = false;  // USE_LOCAL_OPENCODE, then QUARN_USE_LOCAL_OPENCODE
};

SidecarFlags read_sidecar_flags();

// How long the start of one agent instance may take, install and update included, before it is
// given up: below the desktop program's 90 s, so that the sidecar ends the start, not the desktop
// program's patience. QUARN_INSTANCE_START_TIMEOUT_MS (a positive number of milliseconds)
// replaces the default.
inline constexpr std::chrono::milliseconds kDefaultInstanceStartLimit{80'000};
std::chrono::milliseconds instance_start_limit();

}  // namespace quarn_server
