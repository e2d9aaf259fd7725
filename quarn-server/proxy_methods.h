// Handler of the model proxy's quarn/ extension method "quarn/set_proxy_model": its params are read
// in the method's own form, and a parse failure is answered -32602 "invalid params"; ext_dispatch.cpp
// routes to it.
//
// Thread safety: called on the hub thread; it reaches shared state only through ServerState.
#pragma once

#include "base/error.h"
#include "base/json_record.h"
#include "quarn-server/state.h"

namespace quarn_server {

// An instance has no model proxy yet, so a well-formed request ends at the instance checks.
base::Result<base::json::RawJson> set_proxy_model(const ServerState& state, const base::json::RawJson& params);

}  // namespace quarn_server
