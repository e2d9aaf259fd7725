// The event-stream reader on any bytes: a body read whole gives the same events, or fails at the
// same point, as the same body fed in pieces cut at arbitrary places (inside a UTF-8 character,
// between CR and LF); small limits make the caps fail cleanly rather than grow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "model-proxy/sse.h"

namespace {

using model_proxy::SseEvent;
using model_proxy::SseLimits;
using model_proxy::SseReader;

struct Outcome {
  std::vector<SseEvent<std::string>> events;
  bool failed = false;
};

bool same(const SseEvent<std::string>& a, const SseEvent<std::string>& b) {
  return a.data == b.data && a.id == b.id && a.event == b.event && a.retry == b.retry;
}

Outcome fed_in_pieces(std::string_view body, std::string_view cuts, const SseLimits& limits) {
  Outcome out;
  SseReader reader(limits);
  std::size_t at = 0;
  auto drain = [&]() -> bool {
    for (;;) {
      SseEvent<std::string> event;
      auto step = reader.next(event);
      if (!step) {
        out.failed = true;
        return false;
      }
      if (*step == SseReader::Step::event) {
        out.events.push_back(std::move(event));
        continue;
      }
      return *step == SseReader::Step::need_more;
    }
  };
  for (unsigned char cut : cuts) {
    const std::size_t n = std::min<std::size_t>(cut % 17, body.size() - at);
    reader.feed(body.substr(at, n));
    at += n;
    if (!drain()) return out;
  }
  reader.feed(body.substr(at));
  if (!drain()) return out;
  reader.end_of_input();
  drain();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: whether the caps are small; byte 1: how many of the next bytes choose the cuts.
  SseLimits limits;
  if (data[0] & 1) limits = SseLimits{.max_line_bytes = 64, .max_event_data_bytes = 256};
  const std::size_t cut_bytes = std::min<std::size_t>(data[1] % 32, size - 2);
  const std::string_view cuts(reinterpret_cast<const char*>(data + 2), cut_bytes);
  const std::string_view body(reinterpret_cast<const char*>(data + 2 + cut_bytes), size - 2 - cut_bytes);

  auto whole = model_proxy::read_sse_events(body, limits);
  const Outcome pieces = fed_in_pieces(body, cuts, limits);
  if (whole.has_value() == pieces.failed) std::abort();
  if (whole) {
    if (whole->size() != pieces.events.size()) std::abort();
    for (std::size_t i = 0; i < whole->size(); ++i)
      if (!same((*whole)[i], pieces.events[i])) std::abort();
    for (const auto& event : *whole)
      if (limits.max_event_data_bytes < event.data.size()) std::abort();
  }
  return 0;
}
