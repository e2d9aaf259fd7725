// The model proxy's request path on any body: reading an Anthropic Messages request and writing
// its OpenAI chat-completions form never crashes, and a translated request is one JSON object
// with a messages array and the model it was asked for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model-proxy/anthropic.h"
#include "model-proxy/anthropic_to_openai.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto request = model_proxy::deserialize_create_message_params_text(body);
  auto translated = model_proxy::translate_request_body(body);
  if (request.has_value() != translated.has_value()) std::abort();
  if (!translated) return 0;
  const auto out = nlohmann::json::parse(*translated, nullptr, /*allow_exceptions=*/false);
  if (!out.is_object() || !out.contains("messages") || !out["messages"].is_array()) std::abort();
  if (!out.contains("model") || !out["model"].is_string()) std::abort();
  return 0;
}
