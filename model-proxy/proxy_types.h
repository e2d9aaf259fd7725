// The records that the parts of the model proxy share: the upstream's dialect, the endpoint a
// request came in on, the upstream settings of a request, the error of one proxied request and one
// traffic event.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/url/url.hpp>

namespace model_proxy {

enum class Provider : std::uint8_t { openai, anthropic, google };
std::string_view provider_name(Provider provider) noexcept;

enum class ProxyRoute : std::uint8_t { AnthropicMessages, OpenAiChatCompletions };
std::string_view route_path(ProxyRoute route) noexcept;  // "/anthropic/v1/messages", ...
Provider route_dialect(ProxyRoute route) noexcept;

// The public base URL of Anthropic's Messages API, the upstream until the web UI sets another.
inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";

// The upstream settings of a request. Never changed once built: shared read-only (by
// std::shared_ptr<const ProxyConfig>) by the proxy, every call that took it and its events.
struct ProxyConfig {
  Provider provider = Provider::anthropic;
  boost::urls::url base_url{kDefaultAnthropicBaseUrl};
  std::optional<std::string> api_key;
  std::optional<std::string> model_override;  // the "*" target: the model of every other request
  // Per-model targets (the `models` map of the web UI, "*" included or not): a request's model is
  // looked up here first, then `model_override` applies (see model_for in model_proxy.h).
  std::map<std::string, std::string, std::less<>> models;
  std::optional<std::string> client_version;  // shown in the User-Agent; "unknown" while empty
  bool rename_bash_tool = true;
  // The upstream the agent's own environment named (its ANTHROPIC_BASE_URL at spawn), if any: the
  // one upstream besides Anthropic's public API that may receive the agent's own credentials.
  // Whoever replaces the config carries it over from the config it replaces.
  std::optional<boost::urls::url> agent_base_url;
};

struct UnknownEndpoint {
  friend bool operator==(const UnknownEndpoint&, const UnknownEndpoint&) = default;
};
struct MalformedRequest {
  std::string message;
  friend bool operator==(const MalformedRequest&, const MalformedRequest&) = default;
};
struct UnsupportedTranslation {
  Provider from = Provider::anthropic;
  Provider to = Provider::anthropic;
  friend bool operator==(const UnsupportedTranslation&, const UnsupportedTranslation&) = default;
};
struct UpstreamError {
  std::string detail;
  std::optional<std::uint16_t> upstream_status;  // set when the upstream answered with non-2xx
  friend bool operator==(const UpstreamError&, const UpstreamError&) = default;
};
using ProxyError = std::variant<UnknownEndpoint, MalformedRequest, UnsupportedTranslation, UpstreamError>;

// "unknown endpoint", "malformed request: <text>", "unsupported translation from <a> to <b>",
// "upstream: <detail>" (the status shows only where the detail holds it).
std::string proxy_error_fmt(const ProxyError& error);

// Header copies in events keep every value of a repeated header, in order; credential values are
// masked by whoever makes the copy.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RequestEvent {
  std::uint64_t id = 0;
  std::string method;
  std::string path;
  HeaderList headers;
  std::optional<ProxyError> error;
};
struct UpstreamRequestEvent {
  std::uint64_t id = 0;
  std::string method;
  std::string path;
  HeaderList headers;
  std::shared_ptr<const ProxyConfig> config;
  std::optional<ProxyError> error;
};
struct UpstreamResponseEvent {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  HeaderList headers;
  std::shared_ptr<const ProxyConfig> config;
  std::optional<ProxyError> error;
};
struct ResponseEvent {
  std::uint64_t id = 0;
  std::uint16_t status = 0;
  HeaderList headers;
  std::optional<ProxyError> error;
};
using ModelProxyEvent =
    std::variant<RequestEvent, UpstreamRequestEvent, UpstreamResponseEvent, ResponseEvent>;

}  // namespace model_proxy
