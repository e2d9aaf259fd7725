// The model proxy's pass-through reading of a request body agrees with a whole reading of it: it
// reads exactly the bodies a whole reading reads, failing with the same message, and keeps of an
// object only its "model" and "stream", as the whole reading has them (the whole value otherwise).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "model-proxy/sse.h"
#include "model-proxy/translate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto head = model_proxy::read_passthrough_head(body);
  const auto whole = model_proxy::read_json_text(body);
  if (head.has_value() != whole.has_value()) std::abort();
  if (!head) {
    if (head.error().message != whole.error().message) std::abort();
    return 0;
  }
  if (!whole->is_object()) {
    if (*head != *whole) std::abort();
    return 0;
  }
  std::size_t kept = 0;
  for (const char* key : {"model", "stream"}) {
    const auto in_whole = whole->find(key);
    const auto in_head = head->find(key);
    if ((in_whole == whole->end()) != (in_head == head->end())) std::abort();
    if (in_whole != whole->end() && (++kept, *in_whole != *in_head)) std::abort();
  }
  if (head->size() != kept) std::abort();
  return 0;
}
