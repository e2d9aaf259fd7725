/*
 * Builds the fixed protocol errors, passing each detail through json_string so that data holds
 * JSON text, and flattens any error into display text.
 */
#include "acp/rpc_error.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/json_record.h"

namespace acp {

namespace {
std::string json_string(std::string_view text) {
  std::string out;
  base::json::write_string(text, out);
  return out;
}
}  // namespace

base::Error method_not_found(std::string_view wire_method) {
  return base::Error(kMethodNotFound, "Method not found",
                     json_string("method '" + std::string(wire_method) + "' not supported"));
}

base::Error invalid_params(std::string_view detail) {
  return base::Error(kInvalidParams, "Invalid params", json_string(detail));
}

base::Error internal_error(std::string_view detail) {
  return base::Error(kInternalError, "Internal error", json_string(detail));
}

base::Error connection_closed() { return internal_error("server shut down unexpectedly"); }

std::string error_display_text(const base::Error& error) {
  // With neither message nor code this starts empty, and the result is then just ": " and the
  // data, if any.
  std::string out = error.message.empty() && error.code ? std::to_string(*error.code) : error.message;
  if (!error.data.empty()) {
    // The false turns off exceptions: malformed data yields a discarded value and is appended
    // unchanged below.
    const auto data = nlohmann::json::parse(error.data, nullptr, false);
    out += ": ";
    // A JSON string keeps its quotes: internal_error("x") gives Internal error: "x".
    out += data.is_discarded() ? error.data : data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

}  // namespace acp
