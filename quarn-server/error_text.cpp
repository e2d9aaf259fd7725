/*
 * Turns an error into one readable text, keeping its data even when that is not JSON.
 */
#include "quarn-server/error_text.h"

#include <nlohmann/json.hpp>

namespace quarn_server {

std::string error_display_text(const base::Error& error) {
  std::string out = error.message.empty() && error.code ? std::to_string(*error.code) : error.message;
  if (!error.data.empty()) {
    // The last argument turns parse exceptions off: malformed data yields a discarded value
    // instead.
    const auto data = nlohmann::json::parse(error.data, nullptr, false);
    out += ": ";
    out += data.is_discarded() ? error.data : data.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return out;
}

}  // namespace quarn_server
