// SipHash with a 128-bit result. The asset table's perfect-hash index is defined over
// SipHash-1-3 (one compression round, three finalisation rounds); the round counts are parameters
// so that the same code can be checked against libsodium's SipHash-2-4 in the tests.
#pragma once

#include <cstdint>
#include <string_view>

namespace framework {

struct Hash128 {
  std::uint64_t lo = 0;  // the first 64-bit word of the result
  std::uint64_t hi = 0;  // the second 64-bit word of the result
};

// SipHash-c-d over `data` (little-endian words, nothing appended), keyed with (k0, k1).
Hash128 siphash_128(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                    std::string_view data);

inline Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  return siphash_128(1, 3, k0, k1, data);
}

}  // namespace framework
