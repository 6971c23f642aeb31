// The hybrid key agreement: both sides reach the same 64-byte secret in its fixed order,
// inputs of the wrong size and low-order keys are refused, and the error texts are fixed.
#include <gtest/gtest.h>

#include "venlox/crypto/hybrid_kem.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"

using namespace venlox::crypto;

namespace {

TEST(hybrid_kem, EncapsulationAndDecapsulationAgree) {
  auto secret = random_bytes(kHybridSecretLength).value();
  auto keys = hybrid_keys_from_secret(secret).value();
  auto sent = hybrid_encapsulate(keys.x25519_pub, keys.encaps_key).value();
  ASSERT_EQ(sent.shared_secret.size(), kHybridSharedSecretLength);
  ASSERT_EQ(sent.ciphertext.size(), kHybridCiphertextLength);
  auto received = hybrid_decapsulate(secret, sent.ephemeral_pub, sent.ciphertext).value();
  // Agreement alone would not notice the two halves being swapped on both sides, which is why the
  // order is pinned separately below.
  EXPECT_TRUE(received == sent.shared_secret);
  // The ML-KEM half comes first.
  auto kem_only = mlkem_decaps_from_seed(MlKemParams::k768, ByteView(secret).subspan(32), sent.ciphertext).value();
  EXPECT_TRUE(ct_equal(received.view().first(32), kem_only.view()));
}

TEST(hybrid_kem, WrongSizesAndLowOrderKeysAreRefused) {
  auto secret = random_bytes(kHybridSecretLength).value();
  auto keys = hybrid_keys_from_secret(secret).value();
  // Filler of the right length. ML-KEM answers an invalid ciphertext with a rejection secret, not
  // an error, so the errors below come from the argument under test.
  const Bytes ct(kHybridCiphertextLength, 3);
  EXPECT_EQ(hybrid_keys_from_secret(Bytes(95, 1)).error(), TransferCryptoError::Length);
  EXPECT_EQ(hybrid_keys_from_secret(Bytes(97, 1)).error(), TransferCryptoError::Length);
  EXPECT_EQ(hybrid_decapsulate(secret, Bytes(31, 9), ct).error(), TransferCryptoError::Length);
  // Lengths are tried one byte off: 1087 against 1088 here, 95 and 97 against 96 above, 1183
  // against 1184 below.
  EXPECT_EQ(hybrid_decapsulate(secret, keys.x25519_pub, Bytes(1087, 3)).error(), TransferCryptoError::Length);
  EXPECT_EQ(hybrid_decapsulate(Bytes(64, 1), keys.x25519_pub, ct).error(), TransferCryptoError::Length);
  EXPECT_EQ(hybrid_decapsulate(secret, Bytes(32, 0), ct).error(), TransferCryptoError::NonContributory);
  EXPECT_EQ(hybrid_encapsulate(Bytes(32, 0), keys.encaps_key).error(), TransferCryptoError::NonContributory);
  EXPECT_EQ(hybrid_encapsulate(keys.x25519_pub, Bytes(1183, 0)).error(), TransferCryptoError::Length);
  // The length is right but the content is not: each 12-bit coefficient reads as 4095, above the
  // ML-KEM modulus 3329, so the error is Key and not Length.
  EXPECT_EQ(hybrid_encapsulate(keys.x25519_pub, Bytes(1184, 0xFF)).error(), TransferCryptoError::Key);
  EXPECT_EQ(fmt_transfer_crypto_error(TransferCryptoError::Length), "bad key or ciphertext length");
  EXPECT_EQ(fmt_transfer_crypto_error(TransferCryptoError::NonContributory), "non-contributory key agreement");
  EXPECT_EQ(fmt_transfer_crypto_error(TransferCryptoError::Key), "invalid public key");
}

}  // namespace
