// Handler of the model proxy's quarn/ extension method "quarn/set_proxy_model": its params are read
// in the method's own form, and a parse failure is answered -32602 "invalid params"; ext_dispatch.cpp
// routes to it.
//
// The method replaces the instance's proxy settings whole: dialect (`schema`, "openai",
// "anthropic" or "google", any case of A-Z; no translation exists for "google", so every call then
// gets the unsupported-translation reply), upstream base URL (`url`: http or https, to any host),
// key (`apiKey`, cleared when absent) and model targets (`models`: a request's own model first,
// then "*"). An empty `url` with the "anthropic" dialect puts back the settings the proxy started
// with, the agent's own model service: `apiKey` and `models` are then not used. Failures, which
// leave the settings in force: -32603 "agent instance not found: <id>" and "agent instance does
// not have a proxy"; -32602 "unknown schema '<schema>'", "invalid url '<url>'" for a text that is
// no absolute URL, and "unsupported url '<url>': only http and https, with a host" for one the
// proxy's HTTP client cannot call. A url's user name and password are shown as "***". The upstream that the agent's own environment named at its start is carried
// over: only it, besides Anthropic's public API, may receive the agent's own credentials.
//
// Thread safety: called on the hub thread; it reaches shared state only through ServerState, and
// the proxy's settings through its own lock.
#pragma once

#include "base/error.h"
#include "base/json_record.h"
#include "quarn-server/state.h"

namespace quarn_server {

base::Result<base::json::RawJson> set_proxy_model(const ServerState& state, const base::json::RawJson& params);

}  // namespace quarn_server
