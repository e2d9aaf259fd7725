/*
 * Reads the sidecar's settings straight from the process environment, afresh on each call. Flags
 * go through env_present, which leaves out values that is_valid_utf8 rejects; the start limit
 * skips that check because it accepts digits alone and answers anything else with its default.
 */
#include "quarn-server/env_flags.h"

#include <cstdint>
#include <cstdlib>

namespace quarn_server {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t code;
    char32_t minimum;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte fixes the length, its payload bits and the smallest code that needs that
      // length: C0 80 decodes to 0, below 0x80, and is refused as overlong.
      extra = 1, code = c & 0x1F, minimum = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, code = c & 0x0F, minimum = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, code = c & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    // The last continuation byte must lie inside the text: E2 82 alone has size 2, and 0 + 2 >= 2
    // refuses it.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not Unicode text.
    if (code < minimum || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return false;
    i += extra + 1;
  }
  return true;
}

bool env_present(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && is_valid_utf8(value);
}

namespace {
// The second name is consulted only when the first does not count as set.
bool either(const char* first, const char* second) { return env_present(first) || env_present(second); }
}  // namespace

SidecarFlags read_sidecar_flags() {
  return SidecarFlags{
      .debug = env_present("QUARN_DEBUG"),
      .local_codex = either("USE_LOCAL_CODEX", "QUARN_USE_LOCAL_CODEX"),
      .local_opencode = either("USE_LOCAL_OPENCODE", "QUARN_USE_LOCAL_OPENCODE"),
  };
}

std::chrono::milliseconds instance_start_limit() {
  const char* text = std::getenv("QUARN_INSTANCE_START_TIMEOUT_MS");
  if (text == nullptr || *text == '\0') return kDefaultInstanceStartLimit;
  std::uint64_t ms = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // The bound is checked before the multiplication, so ms stays at or below 100'000'000'009 and
    // cannot overflow; a sign, a blank or a unit as in "5s" gives the default.
    if (*c < '0' || *c > '9' || ms > 10'000'000'000ull) return kDefaultInstanceStartLimit;
    ms = ms * 10 + static_cast<std::uint64_t>(*c - '0');
  }
  if (ms == 0) return kDefaultInstanceStartLimit;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace quarn_server
