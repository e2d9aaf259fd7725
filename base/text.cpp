#include "base/text.h"

#include <cstdint>

namespace base {
namespace {

// One step of decoding: either a well-formed character (valid, its code point) or a maximal
// invalid subpart (not valid); `len` is the number of bytes either one covers, always >= 1.
struct Step {
  std::size_t len;
  char32_t code_point;
  bool valid;
};

// The allowed range of the second byte depends on the lead byte (this is what rules out overlong
// forms, surrogates and values above U+10FFFF); every later byte is 0x80..0xBF.
Step decode(std::string_view text, std::size_t i) noexcept {
  const auto lead = static_cast<std::uint8_t>(text[i]);
  if (lead < 0x80) return {1, lead, true};
  std::size_t need = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  char32_t cp = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0Fu;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07u;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {1, 0, false};
  }
  std::size_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + len >= text.size()) return {len, 0, false};
    const auto b = static_cast<std::uint8_t>(text[i + len]);
    if (b < lo || b > hi) return {len, 0, false};
    cp = (cp << 6) | (b & 0x3Fu);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return {len, cp, true};
}

bool is_white_space(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

namespace utf8 {
Sequence sequence_at(std::string_view text, std::size_t i) noexcept {
  const Step s = decode(text, i);
  return {s.len, s.valid};
}
}  // namespace utf8

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest run of valid text in one go; most input has no fault at all.
    std::size_t run = i;
    Step s{};
    while (run < bytes.size() && (s = decode(bytes, run)).valid) run += s.len;
    out.append(bytes.substr(i, run - i));
    if (run == bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    i = run + s.len;
  }
  return out;
}

std::size_t incomplete_utf8_tail(std::string_view bytes) noexcept {
  const std::size_t size = bytes.size();
  for (std::size_t p = size > 3 ? size - 3 : 0; p < size; ++p) {
    const auto lead = static_cast<std::uint8_t>(bytes[p]);
    if (lead < 0xC2 || lead > 0xF4) continue;
    // A cut prefix decodes as one invalid subpart that runs to the very end.
    const Step s = decode(bytes, p);
    if (!s.valid && p + s.len == size) return size - p;
  }
  return 0;
}

std::size_t count_chars(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); i += decode(utf8, i).len) ++n;
  return n;
}

std::string_view cut_chars(std::string_view utf8, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < utf8.size(); ++k) i += decode(utf8, i).len;
  return utf8.substr(0, i);
}

std::string_view trim_white_space(std::string_view utf8) {
  std::size_t begin = 0;
  while (begin < utf8.size()) {
    const Step s = decode(utf8, begin);
    if (!s.valid || !is_white_space(s.code_point)) break;
    begin += s.len;
  }
  std::size_t end = utf8.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(utf8[start]) & 0xC0u) == 0x80u) {
      --start;
    }
    const Step s = decode(utf8, start);
    if (!s.valid || start + s.len != end || !is_white_space(s.code_point)) break;
    end = start;
  }
  return utf8.substr(begin, end - begin);
}

}  // namespace base
