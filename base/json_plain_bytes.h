// The bytes a JSON string holds as they stand, for the scanner and the writer: printable ASCII
// other than the quotation mark and the backslash. Anything else (an escape, a control character,
// a byte of a multi-byte UTF-8 sequence) needs a closer look. Long runs of plain bytes are passed
// over eight at a time. Internal to base/.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace base::json::detail {

inline constexpr std::array<bool, 256> kPlainStringByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// The bytes at `p` that are not plain string bytes, as the high bit of each such byte of the
// word; only the lowest flagged byte is exact, which is all a scan needs. Per byte b, each term
// sets the high bit for b < 0x20 (b - 0x20 wraps), b >= 0x80 (w itself), b == '"' and b == '\\'
// (the byte xor the mark is zero, minus one wraps). A borrow into the next byte only comes from a
// byte that is flagged rightly, and the xor terms can flag wrongly only bytes >= 0x80, which are
// flagged anyway.
inline std::uint64_t bytes_needing_a_look(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  return ((w - ones * 0x20) | w | ((w ^ (ones * '"')) - ones) | ((w ^ (ones * '\\')) - ones)) & highs;
}

// The offset of the first byte at or after `i` that is not a plain string byte (`size` when
// there is none).
inline std::size_t skip_plain_bytes(const char* text, std::size_t size, std::size_t i) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    // The first byte in memory is the lowest of the word.
    while (size - i >= 8) {
      if (const std::uint64_t flagged = bytes_needing_a_look(text + i)) {
        return i + static_cast<std::size_t>(std::countr_zero(flagged) / 8);
      }
      i += 8;
    }
  }
  while (i < size && kPlainStringByte[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

}  // namespace base::json::detail
