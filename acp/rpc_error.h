// The JSON-RPC errors this library produces itself, with the exact codes, messages and data that
// peers see. Handlers may return them too; any other base::Error is turned into a JSON-RPC error
// object by the rule in rpc_connection.h.
//
// All functions are pure and callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace acp {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;
inline constexpr std::int32_t kInvalidParams = -32602;
inline constexpr std::int32_t kInternalError = -32603;
inline constexpr std::int32_t kAuthRequired = -32000;

// -32601 "Method not found", data the JSON string "method '<the method as it came on the wire>' not
// supported" (every error we answer carries a text as its data).
base::Error method_not_found(std::string_view wire_method);
// -32602 "Invalid params", data the reader's description as a JSON string.
base::Error invalid_params(std::string_view detail);
// -32603 "Internal error", data `detail` as a JSON string.
base::Error internal_error(std::string_view detail);
// What every request still waiting gets when the peer's stream ends: -32603 "Internal error",
// data "server shut down unexpectedly".
base::Error connection_closed();

// The display text of an error, as both programs write it into log lines and composed error
// texts: the message (the code when the message is empty), then, when the error carries data,
// ": " and the data as JSON indented by two spaces. An internal error's message is only "Internal
// error": its cause is in the data, and this text keeps it.
std::string error_display_text(const base::Error& error);

}  // namespace acp
