// The sidecar's environment flags. A flag is on when one of its variables is present with a
// value that is valid UTF-8, whatever the value says: "", "0" and "false" all count as set. The
// second variable is read only when the first does not count.
#pragma once

#include <string_view>

namespace quarn_server {

bool is_valid_utf8(std::string_view text);

// Present with a valid UTF-8 value.
bool env_present(const char* name);

struct SidecarFlags {
  bool debug = false;           // DEBUG, then QUARN_DEBUG
  bool local_codex = false;     // USE_LOCAL_CODEX, then QUARN_USE_LOCAL_CODEX
  bool local_opencode = false;  // USE_LOCAL_OPENCODE, then QUARN_USE_LOCAL_OPENCODE
};

SidecarFlags read_sidecar_flags();

}  // namespace quarn_server
