#include "quarn/framework/siphash.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <string>

namespace framework {
namespace {

// libsodium's SipHash-2-4 with a 128-bit result is an independent implementation of the same
// construction; agreeing with it over every length of a block and a half checks the word
// loading, the tail, the length byte and both finalisation halves.
TEST(SipHash, TwoFourAgreesWithLibsodiumOverAllTailLengths) {
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i * 7 + 3);
  std::uint64_t k0 = 0, k1 = 0;
  std::memcpy(&k0, key, 8);
  std::memcpy(&k1, key + 8, 8);
  std::string data;
  for (int len = 0; len <= 40; ++len) {
    unsigned char expected[16];
    crypto_shorthash_siphashx24(expected, reinterpret_cast<const unsigned char*>(data.data()), data.size(), key);
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, expected, 8);
    std::memcpy(&hi, expected + 8, 8);
    const Hash128 h = siphash_128(2, 4, k0, k1, data);
    EXPECT_EQ(h.lo, lo) << "length " << len;
    EXPECT_EQ(h.hi, hi) << "length " << len;
    data.push_back(static_cast<char>(len * 13 + 1));
  }
}

TEST(SipHash, OneThreeIsItsOwnFunctionOfKeyAndBytes) {
  const Hash128 a = siphash13_128(0, 42, "/index.html");
  EXPECT_EQ(a.lo, siphash13_128(0, 42, "/index.html").lo);
  EXPECT_NE(a.lo, siphash_128(2, 4, 0, 42, "/index.html").lo);
  EXPECT_NE(a.lo, siphash13_128(0, 43, "/index.html").lo);
  EXPECT_NE(a.lo, siphash13_128(0, 42, "/index.htmL").lo);
}

}  // namespace
}  // namespace framework
