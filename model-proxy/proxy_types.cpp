/*
 * Maps the proxy's enums and its error variant to fixed texts and to the dialect a route speaks.
 * The functions hold no state; proxy_error_fmt uses provider_name for both sides of a refused
 * translation.
 */
#include "model-proxy/proxy_types.h"

#include <fmt/format.h>

namespace model_proxy {

std::string_view provider_name(Provider provider) noexcept {
  switch (provider) {
    case Provider::openai: return "openai";
    case Provider::anthropic: return "anthropic";
    case Provider::google: return "google";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "";
}

std::string_view route_path(ProxyRoute route) noexcept {
  return route == ProxyRoute::AnthropicMessages ? "/anthropic/v1/messages"
                                                : "/openai/v1/chat/completions";
}

Provider route_dialect(ProxyRoute route) noexcept {
  return route == ProxyRoute::AnthropicMessages ? Provider::anthropic : Provider::openai;
}

std::string proxy_error_fmt(const ProxyError& error) {
  if (std::holds_alternative<UnknownEndpoint>(error)) return "unknown endpoint";
  if (const auto* e = std::get_if<MalformedRequest>(&error)) return "malformed request: " + e->message;
  if (const auto* e = std::get_if<UnsupportedTranslation>(&error)) {
    return fmt::format("unsupported translation from {} to {}", provider_name(e->from),
                       provider_name(e->to));
  }
  // The other alternatives are handled above; one added without its own branch would make std::get
  // throw std::bad_variant_access.
  return "upstream: " + std::get<UpstreamError>(error).detail;
}

}  // namespace model_proxy
