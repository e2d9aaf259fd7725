#include "acp/rpc_error.h"

#include <string>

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

}  // namespace acp
