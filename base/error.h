// Failures as values. Every fallible operation in Quarn returns `Result<T>`: either the value or an
// `Error` holding the message text that callers pass on unchanged (to the web UI, to a log, to a
// protocol peer). Where a failure maps to a JSON-RPC error, the code travels with it, and so does
// the error's data as JSON text, so that a relay can answer with exactly what it was given.
//
// This header stays light on purpose: it is included nearly everywhere.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace base {

struct Error {
  std::string message;
  // JSON-RPC error code when the failure is a protocol error (-32601, -32602, -32603, -32000, ...).
  std::optional<std::int32_t> code;
  // The JSON-RPC error's data member as compact JSON text; empty when there is none.
  std::string data;

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(std::int32_t rpc_code, std::string msg, std::string data_json = {})
      : message(std::move(msg)), code(rpc_code), data(std::move(data_json)) {}

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

// `return base::fail("text")` reads better than spelling out std::unexpected at every call.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

}  // namespace base
