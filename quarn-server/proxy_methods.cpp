#include "quarn-server/proxy_methods.h"

#include <optional>
#include <string_view>
#include <utility>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "acp-ext/ext_records.h"
#include "acp-ext/meta.h"
#include "model-proxy/model_proxy.h"
#include "quarn-server/instance.h"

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
  if (!instance->proxy) return base::fail(acp_ext::internal_error("agent instance does not have a proxy"));
  auto provider = model_proxy::parse_provider(request->schema);
  if (!provider) return base::fail(acp_ext::invalid_params(fmt::format("unknown schema '{}'", request->schema)));
  // "google" is stored like the others; every call then gets the unsupported-translation reply,
  // before anything goes upstream.
  // An empty url in the agent's own dialect stands for the agent's own model service: the settings
  // the proxy started with (the upstream the agent's environment named, else Anthropic's API), with
  // no key and no model override of ours, so the agent's own credentials and the model it asks for
  // go through unchanged.
  if (request->url.empty() && *provider == model_proxy::Provider::anthropic) {
    const auto& own = model_proxy::model_proxy_config(*instance->proxy)->agent_base_url;
    auto initial = model_proxy::initial_proxy_config(own ? std::optional<std::string_view>(own->buffer()) : std::nullopt);
    if (!initial) return base::fail(acp_ext::internal_error(initial.error().message));
    model_proxy::model_proxy_set_config(*instance->proxy, std::move(*initial));
    return RawJson{"{}"};
  }
  // The url's user name and password, if any, never show in an answer.
  auto base_url = model_proxy::parse_upstream_url(request->url);
  if (!base_url) {
    auto parsed = boost::urls::parse_absolute_uri(request->url);
    if (!parsed) return base::fail(acp_ext::invalid_params(fmt::format("invalid url '{}'", model_proxy::redact_url_text(request->url))));
    return base::fail(acp_ext::invalid_params(
        fmt::format("unsupported url '{}': only http and https, with a host", model_proxy::redact_url(*parsed))));
  }

  model_proxy::ProxyConfig config;
  config.provider = *provider;
  config.base_url = std::move(*base_url);
  config.api_key = std::move(request->api_key);
  // A request's model is looked up among the per-model targets first; "*" covers the others.
  if (auto all = request->models.find("*"); all != request->models.end()) config.model_override = all->second;
  config.models.insert(request->models.begin(), request->models.end());
  config.client_version = std::nullopt;
  config.rename_bash_tool = true;
  // The upstream the agent's own environment named stays the one that may get its credentials.
  config.agent_base_url = model_proxy::model_proxy_config(*instance->proxy)->agent_base_url;
  model_proxy::model_proxy_set_config(*instance->proxy, std::move(config));
  return RawJson{"{}"};
}

}  // namespace quarn_server
