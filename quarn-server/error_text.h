// The display text of an error, as the sidecar's log lines and its composed error texts show it:
// the message (the code when the message is empty), then, when the error carries data, ": " and
// the data as JSON indented by two spaces. A descriptor's failure is mostly an internal error
// whose message is only "Internal error": its cause is in the data, and this text keeps it.
#pragma once

#include <string>

#include "base/error.h"

namespace quarn_server {

std::string error_display_text(const base::Error& error);

}  // namespace quarn_server
