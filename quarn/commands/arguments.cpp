/*
 * Finds one argument in a page call's body and words the failures; the pointer it gives leads into
 * that body, so callers can move the value out.
 */
#include "quarn/commands/arguments.h"

#include <fmt/core.h>

namespace commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

base::Result<nlohmann::json*> locate(framework::Invocation& call, std::string_view command, std::string_view key,
                                     bool optional) {
  if (call.bytes) {
    return base::fail(
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key));
  }
  // A body that is not an object has no keys at all.
  if (call.body.is_object()) {
    const auto it = call.body.find(key);
    if (it != call.body.end()) return &*it;
  }
  if (optional) return nullptr;
  return base::fail(fmt::format("command {} missing required key {}", command, key));
}

std::string strip_position(std::string message) {
  constexpr std::string_view kAt = " at line ";
  const auto at = message.rfind(kAt);
  if (at != std::string::npos && message.find(" column ", at + kAt.size()) != std::string::npos) message.resize(at);
  return message;
}

}  // namespace commands
