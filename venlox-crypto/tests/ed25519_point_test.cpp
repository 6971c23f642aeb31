// Which 32-byte texts are Ed25519 points: every real public key, none with y at or above the
// field prime, no "negative zero" x, and never fewer than libsodium's stricter check admits.
#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <cstdint>

#include "venlox/crypto/ed25519.hpp"

namespace venlox::crypto {
namespace {

using Encoded = std::array<std::uint8_t, 32>;

Encoded y_of(std::uint32_t small, bool sign) {
  Encoded out{};
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(small >> (8 * i));
  if (sign) out[31] |= 0x80;
  return out;
}

TEST(Ed25519PointDecoding, EdgeEncodings) {
  Encoded prime{};  // p = 2^255 - 19, little-endian
  prime.fill(0xFF);
  prime[0] = 0xED;
  prime[31] = 0x7F;
  Encoded above = prime;
  above[0] = 0xEE;
  Encoded below = prime;
  below[0] = 0xEC;  // y = p - 1 = -1: x^2 = 0, the point (0, -1)
  struct Case {
    const char* name;
    Encoded key;
    bool decodes;
  };
  const Case cases[] = {
      {"identity (0, 1)", y_of(1, false), true},
      {"x = 0 with its sign bit set", y_of(1, true), false},
      {"y = p", prime, false},
      {"y = p + 1", above, false},
      {"y = p - 1", below, true},
  };
  for (const auto& c : cases) EXPECT_EQ(ed25519_public_key_decodes(c.key), c.decodes) << c.name;
  EXPECT_FALSE(ed25519_public_key_decodes(ByteView(y_of(1, false).data(), 31)));
}

TEST(Ed25519PointDecoding, RealKeysDecodeAndAgreeWithTheStricterCheck) {
  ASSERT_GE(sodium_init(), 0);
  for (std::uint8_t seed_byte = 0; seed_byte < 16; ++seed_byte) {
    Encoded seed{};
    seed.fill(seed_byte);
    const auto pub = ed25519_public_key(seed);
    ASSERT_TRUE(pub.has_value());
    EXPECT_TRUE(ed25519_public_key_decodes(*pub)) << int(seed_byte);
  }
  // About half of all y have no x; libsodium admits only main-subgroup points, a subset.
  int refused = 0;
  for (std::uint32_t y = 2; y < 202; ++y) {
    for (bool sign : {false, true}) {
      const Encoded key = y_of(y, sign);
      const bool ours = ed25519_public_key_decodes(key);
      if (crypto_core_ed25519_is_valid_point(key.data()) == 1) {
        EXPECT_TRUE(ours) << y;
      }
      refused += ours ? 0 : 1;
    }
  }
  EXPECT_GT(refused, 100);
  EXPECT_LT(refused, 300);
}

// The neutral point (order 1) as key and R with S = 0 meets [S]B = R + [k]A for every message:
// the plain check takes it, the small-order-refusing one does not; real signatures pass both.
TEST(Ed25519SmallOrderRefusal, NeutralKeyAndRAreRefusedRealSignaturesPass) {
  const Encoded neutral = y_of(1, false);
  std::array<std::uint8_t, 64> forged{};
  forged[0] = 1;
  const std::array<std::uint8_t, 3> message = {'a', 'b', 'c'};
  EXPECT_TRUE(ed25519_verify(neutral, message, forged));
  EXPECT_EQ(ed25519_verify_refusing_small_order(neutral, message, forged).error(), CryptoError::InvalidSignature);

  Encoded seed{};
  seed.fill(3);
  const auto pub = ed25519_public_key(seed).value();
  auto signature = ed25519_sign(seed, message).value();
  EXPECT_TRUE(ed25519_verify_refusing_small_order(pub, message, signature));
  EXPECT_EQ(ed25519_verify_refusing_small_order(ByteView(pub.data(), 31), message, signature).error(),
            CryptoError::InvalidPublicKey);
  EXPECT_EQ(ed25519_verify_refusing_small_order(pub, message, ByteView(signature.data(), 63)).error(),
            CryptoError::InvalidSignature);
  signature[0] ^= 1;
  EXPECT_EQ(ed25519_verify_refusing_small_order(pub, message, signature).error(), CryptoError::InvalidSignature);
}

}  // namespace
}  // namespace venlox::crypto
