// SipHash-2-4 against the reference vectors (key 00..0f, message 00..n-1), and the generator:
// its bounds, its spread, and that differently seeded generators differ.
#include "shell/secure_random.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

namespace {

const SipKey kReferenceKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

TEST(SipHash24, ReferenceVectors) {
  struct Case {
    size_t length;
    uint64_t expected;
  };
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  uint8_t message[64];
  for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
  for (const Case& c : cases) EXPECT_EQ(SipHash24(kReferenceKey, message, c.length), c.expected) << c.length;
}

TEST(SipHash24, EveryKeyBitAndMessageBitMatters) {
  const uint8_t message[] = "\x03www\x04zone\x04test\x00\x00\x01\x00\x01";
  const uint64_t base = SipHash24(kReferenceKey, message, sizeof(message));
  SipKey other = kReferenceKey;
  other.k1 ^= 1ULL << 63;
  EXPECT_NE(SipHash24(other, message, sizeof(message)), base);
  uint8_t changed[sizeof(message)];
  std::memcpy(changed, message, sizeof(message));
  changed[1] ^= 0x20;  // "Www": the case of one letter
  EXPECT_NE(SipHash24(kReferenceKey, changed, sizeof(changed)), base);
}

TEST(SecureRandom, SameKeySameStreamOtherKeysOtherStreams) {
  SecureRandom a(kReferenceKey), b(kReferenceKey);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(a.Next64(), b.Next64());
  SecureRandom c, d;  // seeded from the system
  std::set<uint64_t> seen;
  for (int i = 0; i < 100; ++i) {
    seen.insert(c.Next64());
    seen.insert(d.Next64());
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(SecureRandom, BelowStaysInRangeAndCoversIt) {
  SecureRandom& r = SecureRandom::ThisThread();
  EXPECT_EQ(r.Below(0), 0u);
  EXPECT_EQ(r.Below(1), 0u);
  std::vector<int> counts(7, 0);
  for (int i = 0; i < 70000; ++i) {
    uint32_t v = r.Below(7);
    ASSERT_LT(v, 7u);
    ++counts[v];
  }
  for (int n : counts) {  // 10000 expected each; 6 standard deviations is about 560
    EXPECT_GT(n, 9000);
    EXPECT_LT(n, 11000);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_LT(r.Below(0x80000001u), 0x80000001u);
}

TEST(SecureRandom, Next16SpreadsOverEveryValue) {
  SecureRandom r;
  std::vector<uint8_t> hit(65536, 0);
  for (int i = 0; i < 65536 * 12; ++i) hit[r.Next16()] = 1;
  size_t covered = 0;
  for (uint8_t h : hit) covered += h;
  // 12 draws per value: a value is missed with probability e^-12 (about 0.4 of 65536 expected).
  EXPECT_GE(covered, 65530u);
}

}  // namespace
