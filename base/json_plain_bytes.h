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
// word. Each term is exact in its lowest flagged byte (a borrow only runs towards higher bytes and
// can only flag a byte above one that is flagged rightly), which is all a scan needs.
inline std::uint64_t bytes_needing_a_look(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return zero_byte(w ^ (ones * '"')) | zero_byte(w ^ (ones * '\\')) | below_space | (w & highs);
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
