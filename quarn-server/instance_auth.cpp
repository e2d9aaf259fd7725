/*
 * Handles two JSON requests that both end by storing an authentication request in the shared state
 * under an instance id. One path parses its parameters by hand, looks the instance up and waits
 * for the child's answer before it stores anything. The other reads a typed record and stores its
 * content at once, without contacting a child.
 */
#include "quarn-server/instance_auth.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "quarn-server/instance.h"

namespace quarn_server {
namespace {

namespace asio = boost::asio;
using base::json::RawJson;

// Empty params become the JSON text "null", so they parse as a value instead of failing as
// malformed. The view points into `params`, which must outlive it.
std::string_view text_of(const RawJson& params) { return params.text.empty() ? std::string_view("null") : params.text; }

struct AuthenticateParams {
  std::string instance_id;
  std::string method_id;
};

// Only malformed JSON gives the "invalid" error. A value that is no object, or a member that is no
// string, counts as missing: {"agentInstanceId": 7} yields "missing agentInstanceId". The id is
// checked first, so it is the one reported when both are absent.
base::Result<AuthenticateParams> read_authenticate_params(const RawJson& params) {
  // The `false` turns parse exceptions off; bad input comes back as a discarded value instead.
  auto value = nlohmann::json::parse(text_of(params), nullptr, false);
  if (value.is_discarded()) return base::fail(acp_ext::invalid_params("invalid authenticate params"));
  auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto id = text_member("agentInstanceId");
  if (!id) return base::fail(acp_ext::invalid_params("missing agentInstanceId"));
  auto method = text_member("methodId");
  if (!method) return base::fail(acp_ext::invalid_params("missing methodId"));
  return AuthenticateParams{std::move(*id), std::move(*method)};
}

}  // namespace

asio::awaitable<base::Result<RawJson>> authenticate_instance(ServerState state, RawJson params) {
  auto read = read_authenticate_params(params);
  if (!read) co_return base::fail(std::move(read.error()));
  const acp_ext::AgentInstanceId id(read->instance_id);
  auto instance = state.state_get_instance(id);
  if (!instance) co_return base::fail(acp_ext::internal_error(fmt::format("agent instance {} not found", id.str())));
  // Shared because the child gets a copy while this same object is stored after success.
  auto request = std::make_shared<acp::AuthenticateRequest>();
  request->method_id = std::move(read->method_id);
  request->meta = acp_ext::meta_with_agent_instance_id(id);
  // Made in a statement of its own: g++ 12 may leak the copy of the request passed by value to a
  // coroutine inside co_await.
  auto authenticating = instance_authenticate(std::move(instance), *request);
  auto answered = co_await std::move(authenticating);
  if (!answered) co_return base::fail(std::move(answered.error()));
  state.state_set_auth_method(id, std::move(request));
  co_return RawJson{acp_ext::ok_response_text()};
}

base::Result<RawJson> set_authenticate_method(ServerState state, const RawJson& params) {
  auto request = base::json::read_record<acp_ext::SetAuthenticateMethodRequest>(text_of(params));
  if (!request) return base::fail(acp_ext::invalid_params("invalid set_authenticate_method params"));
  auto remembered = std::make_shared<acp::AuthenticateRequest>();
  remembered->method_id = std::move(request->request.method_id);
  // The caller's own meta is kept as given, whereas authenticate_instance builds it from the id.
  remembered->meta = std::move(request->request.meta);
  state.state_set_auth_method(acp_ext::AgentInstanceId(request->agent_instance_id), std::move(remembered));
  return RawJson{acp_ext::ok_response_text()};
}

}  // namespace quarn_server
