#include "quarn-server/proxy_methods.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"

namespace quarn_server {

using base::json::RawJson;

namespace {

std::string_view text_of(const RawJson& params) { return params.text.empty() ? std::string_view("null") : params.text; }

}  // namespace

base::Result<RawJson> set_proxy_model(const ServerState& state, const RawJson& params) {
  auto request = base::json::read_record<acp_ext::SetProxyModelRequest>(text_of(params));
  if (!request) return base::fail(acp_ext::invalid_params("invalid params"));
  auto key = acp_ext::read_meta_agent_instance_id(std::move(request->meta));
  if (!key) return base::fail(std::move(key.error()));
  auto instance = state.state_get_instance(key->agent_instance_id);
  if (!instance) {
    return base::fail(acp_ext::internal_error(fmt::format("agent instance not found: {}", key->agent_instance_id)));
  }
  // No agent runs behind a model proxy yet.
  return base::fail(acp_ext::internal_error("agent instance does not have a proxy"));
}

}  // namespace quarn_server
