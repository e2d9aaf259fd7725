/*
 * Answers session requests from ServerState alone where it can, and otherwise finds the child
 * agent that must answer. Each handler parses its params first and then looks things up, so the
 * first check that fails decides the error. forward_session_method goes from session id to
 * instance id to instance, then hands the request to instance_ext_method and waits for the reply.
 */
#include "quarn-server/ext_session_methods.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "quarn-server/instance.h"
#include "quarn-server/logging.h"

namespace quarn_server {

namespace asio = boost::asio;
using base::json::RawJson;

namespace {

std::string_view text_of(const RawJson& params) { return params.text.empty() ? std::string_view("null") : params.text; }

// A text member of the params read as any JSON value: "missing <name>" when the params are no
// object, or the member is absent or not a text.
base::Result<std::string> text_member(const RawJson& params, const char* name) {
  // Parsing without exceptions separates two failures: broken JSON such as "{" gives "invalid
  // params", while empty text, read as null, gives "missing sessionId" when that is the name asked
  // for.
  auto value = nlohmann::json::parse(text_of(params), nullptr, false);
  if (value.is_discarded()) return base::fail(acp_ext::invalid_params("invalid params"));
  if (value.is_object()) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return base::fail(acp_ext::invalid_params(fmt::format("missing {}", name)));
}

}  // namespace

base::Result<RawJson> get_session_modes(const ServerState& state, const RawJson& params) {
  auto request = base::json::read_record<acp_ext::GetSessionModesRequest>(text_of(params));
  if (!request) return base::fail(acp_ext::internal_error("failed to parse get_session_modes request"));
  acp_ext::GetSessionModesResponse response;
  // A session without recorded modes is no error: the response goes out with modes at its default.
  if (auto modes = state.state_get_session_modes(request->session_id)) {
    response.modes = RawJson{base::json::write_record(*modes)};
  }
  return RawJson{base::json::write_record(response)};
}

base::Result<RawJson> set_proxy_model(const ServerState& state, const RawJson& params) {
  auto request = base::json::read_record<acp_ext::SetProxyModelRequest>(text_of(params));
  if (!request) return base::fail(acp_ext::invalid_params("invalid params"));
  // The target instance is named in the request's meta; a failure to read it there is returned
  // with the reader's own error.
  auto key = acp_ext::read_meta_agent_instance_id(std::move(request->meta));
  if (!key) return base::fail(std::move(key.error()));
  auto instance = state.state_get_instance(key->agent_instance_id);
  if (!instance) {
    return base::fail(acp_ext::internal_error(fmt::format("agent instance not found: {}", key->agent_instance_id)));
  }
  // No agent runs behind a model proxy yet.
  return base::fail(acp_ext::internal_error("agent instance does not have a proxy"));
}

// state is taken by value, like name and params, so that the coroutine's frame owns what it uses
// after a suspension.
asio::awaitable<base::Result<RawJson>> forward_session_method(ServerState state, std::string name, RawJson params) {
  auto log = target_logger("quarn_server");
  const bool revert = name == "quarn/session/revertToMessage";
  // The session id is read out of a parsed copy; params itself stays as received for the
  // forwarding below.
  auto session_id = text_member(params, "sessionId");
  if (!session_id) co_return base::fail(std::move(session_id.error()));
  if (revert) {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🔄 Routing quarn/session/revertToMessage for session {}", *session_id);
  } else {
    SPDLOG_LOGGER_INFO(log, "[quarn-acp] 🔧 Routing quarn/session/updateMcpServers for session {}", *session_id);
  }
  auto instance_id = state.state_session_instance(*session_id);
  if (!instance_id) {
    SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ No agent instance found for session {}", *session_id);
    co_return base::fail(acp_ext::internal_error(fmt::format("no agent instance found for session {}", *session_id)));
  }
  // A known session does not prove that its instance is still in the store, so this second lookup
  // has an error of its own.
  auto instance = state.state_get_instance(*instance_id);
  if (!instance) {
    SPDLOG_LOGGER_ERROR(log, "[quarn-acp] ❌ Agent instance {} not found", *instance_id);
    co_return base::fail(acp_ext::internal_error(fmt::format("agent instance {} not found", *instance_id)));
  }
  SPDLOG_LOGGER_INFO(log, "[quarn-acp] 📤 Forwarding {} to agent instance {}",
                     revert ? "revertToMessage" : "updateMcpServers", *instance_id);
  // Made in a statement of its own: g++ 12 destroys temporaries of a co_await expression twice.
  auto forwarding = instance_ext_method(std::move(instance), std::move(name), std::move(params));
  co_return co_await std::move(forwarding);
}

}  // namespace quarn_server
