// Which 32-byte texts are Ed25519 points: every real public key, none with y at or above the
// field prime, no "negative zero" x, and never fewer than libsodium's stricter check admits.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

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

Encoded from_hex32(std::string_view hex) {
  Encoded out{};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

bool openssl_accepts(const Encoded& key, const std::vector<std::uint8_t>& message, const std::array<std::uint8_t, 64>& sig) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = pkey && ctx && EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, pkey, nullptr) == 1 &&
                  EVP_DigestVerify(ctx, sig.data(), sig.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return ok;
}

// Every key and R of small order (the eight points of order 1 to 8, and two non-canonical
// spellings of the neutral point and of zero) with S = 0, over a few messages: OpenSSL takes
// those where R happens to equal -[k]A, libsodium refuses them all. The plain check gives
// OpenSSL's verdict on each, so trying libsodium first changes no answer.
TEST(Ed25519Verify, SmallOrderKeysAndPointsGetOpenSslsVerdict) {
  const std::vector<Encoded> points = {
      from_hex32("0100000000000000000000000000000000000000000000000000000000000000"),
      from_hex32("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
      from_hex32("0000000000000000000000000000000000000000000000000000000000000000"),
      from_hex32("0000000000000000000000000000000000000000000000000000000000000080"),
      from_hex32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05"),
      from_hex32("26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85"),
      from_hex32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
      from_hex32("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"),
      from_hex32("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p + 1
      from_hex32("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // p
  };
  ASSERT_EQ(sodium_init() >= 0, true);
  int accepted = 0, refused = 0;
  for (const Encoded& key : points)
    for (const Encoded& r : points)
      for (std::uint8_t m = 0; m < 8; ++m) {
        const std::vector<std::uint8_t> message = {'m', m};
        std::array<std::uint8_t, 64> sig{};
        std::copy(r.begin(), r.end(), sig.begin());
        EXPECT_NE(crypto_sign_verify_detached(sig.data(), message.data(), message.size(), key.data()), 0);
        const bool theirs = openssl_accepts(key, message, sig);
        EXPECT_EQ(ed25519_verify(key, message, sig).has_value(), theirs) << int(m);
        (theirs ? accepted : refused) += 1;
      }
  // Both verdicts occur, so the table tells a check that always takes from one that never does.
  EXPECT_GT(accepted, 8);
  EXPECT_GT(refused, 8);
}

}  // namespace
}  // namespace venlox::crypto
