// Properties of ML-KEM and X-Wing beyond the fixed vectors: random round trips agree,
// a tampered ciphertext takes the implicit-rejection path, malformed inputs are refused.
#include <gtest/gtest.h>

#include <vector>

#include "venlox/crypto/keccak.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/xwing.hpp"

using namespace venlox::crypto;

namespace {

constexpr MlKemParams kBothSets[] = {MlKemParams::k768, MlKemParams::k1024};

Bytes fresh(std::size_t n) { return random_bytes(n).value(); }

// The secret a decapsulator returns for a ciphertext that does not re-encrypt: J(z || c).
Bytes rejection_secret(const SecretBytes& dk, ByteView ct) {
  Shake256 j;
  j.absorb(dk.view().last(32));
  j.absorb(ct);
  Bytes out(32);
  j.squeeze(out);
  return out;
}

}  // namespace

TEST(MlKem, RandomRoundTripsAgree) {
  for (const auto params : kBothSets) {
    const auto sizes = mlkem_sizes(params);
    for (int i = 0; i < 20; ++i) {
      auto kp = mlkem_keygen(params);
      ASSERT_TRUE(kp);
      ASSERT_EQ(kp->ek.size(), sizes.encaps_key);
      ASSERT_EQ(kp->dk.size(), sizes.decaps_key);
      auto enc = mlkem_encaps(params, kp->ek);
      ASSERT_TRUE(enc);
      ASSERT_EQ(enc->ciphertext.size(), sizes.ciphertext);
      auto ss = mlkem_decaps(params, kp->dk, enc->ciphertext);
      ASSERT_TRUE(ss);
      EXPECT_TRUE(ct_equal(*ss, enc->shared_secret));
    }
  }
}

// Decapsulating from the seed answers what the expanded key answers: the shared secret for
// an honest ciphertext, the rejection secret for a tampered one (in either half).
TEST(MlKem, DecapsulationFromTheSeedMatchesTheExpandedKey) {
  for (const auto params : kBothSets) {
    for (int i = 0; i < 8; ++i) {
      const Bytes seed = fresh(kMlKemSeedSize);
      const auto kp = mlkem_keygen_from_seed(params, seed).value();
      const auto enc = mlkem_encaps(params, kp.ek).value();
      for (std::size_t flip : {std::size_t{0}, std::size_t{1}, enc.ciphertext.size() - 1}) {
        Bytes ct = enc.ciphertext;
        if (flip > 0) ct[flip] ^= 0x10;
        const auto from_seed = mlkem_decaps_from_seed(params, seed, ct).value();
        EXPECT_TRUE(ct_equal(from_seed, mlkem_decaps(params, kp.dk, ct).value())) << flip;
        EXPECT_TRUE(ct_equal(from_seed, flip == 0 ? ByteView(enc.shared_secret) : ByteView(rejection_secret(kp.dk, ct))))
            << flip;
      }
    }
    const auto ct_size = mlkem_sizes(params).ciphertext;
    EXPECT_EQ(mlkem_decaps_from_seed(params, fresh(63), Bytes(ct_size)).error(), CryptoError::InvalidLength);
    EXPECT_EQ(mlkem_decaps_from_seed(params, fresh(64), Bytes(ct_size - 1)).error(), CryptoError::InvalidLength);
  }
}

TEST(MlKem, SeedDeterminesTheKeysAndZOnlyTheRejectionKey) {
  for (const auto params : kBothSets) {
    Bytes seed = fresh(kMlKemSeedSize);
    auto a = mlkem_keygen_from_seed(params, seed).value();
    auto b = mlkem_keygen_from_seed(params, seed).value();
    EXPECT_EQ(a.ek, b.ek);
    EXPECT_TRUE(a.dk == b.dk);
    seed.back() ^= 1;  // z is the seed's second half
    auto c = mlkem_keygen_from_seed(params, seed).value();
    EXPECT_EQ(a.ek, c.ek);
    EXPECT_FALSE(a.dk == c.dk);
  }
}

TEST(MlKem, TamperedCiphertextGivesTheRejectionSecret) {
  for (const auto params : kBothSets) {
    auto kp = mlkem_keygen(params).value();
    auto enc = mlkem_encaps(params, kp.ek).value();
    const std::size_t n = enc.ciphertext.size();
    // A bit in the vector part, one in the scalar part, the first and the last byte.
    for (const std::size_t at : {std::size_t{0}, n / 3, n - 100, n - 1}) {
      Bytes forged = enc.ciphertext;
      forged[at] ^= 0x10;
      auto ss = mlkem_decaps(params, kp.dk, forged);
      ASSERT_TRUE(ss) << "byte " << at;
      EXPECT_FALSE(ct_equal(*ss, enc.shared_secret)) << "byte " << at;
      EXPECT_TRUE(ct_equal(*ss, rejection_secret(kp.dk, forged))) << "byte " << at;
    }
    // The genuine ciphertext is not mistaken for a forgery.
    EXPECT_FALSE(ct_equal(mlkem_decaps(params, kp.dk, enc.ciphertext).value(), rejection_secret(kp.dk, enc.ciphertext)));
  }
}

TEST(MlKem, WrongLengthsAreRefused) {
  for (const auto params : kBothSets) {
    const auto sizes = mlkem_sizes(params);
    auto kp = mlkem_keygen(params).value();
    auto enc = mlkem_encaps(params, kp.ek).value();
    for (const int delta : {-1, 1}) {
      EXPECT_EQ(mlkem_keygen_from_seed(params, fresh(kMlKemSeedSize + delta)).error(), CryptoError::InvalidLength);
      EXPECT_EQ(mlkem_encaps(params, fresh(sizes.encaps_key + delta)).error(), CryptoError::InvalidLength);
      EXPECT_EQ(mlkem_encaps(params, kp.ek, fresh(kMlKemMessageSize + delta)).error(), CryptoError::InvalidLength);
      EXPECT_EQ(mlkem_decaps(params, SecretBytes(fresh(sizes.decaps_key + delta)), enc.ciphertext).error(),
                CryptoError::InvalidLength);
      EXPECT_EQ(mlkem_decaps(params, kp.dk, fresh(sizes.ciphertext + delta)).error(), CryptoError::InvalidLength);
    }
    // A key of the other parameter set is a wrong length too.
    const auto other = params == MlKemParams::k768 ? MlKemParams::k1024 : MlKemParams::k768;
    EXPECT_EQ(mlkem_encaps(other, kp.ek).error(), CryptoError::InvalidLength);
  }
}

TEST(MlKem, MalformedKeysAreRefused) {
  for (const auto params : kBothSets) {
    auto kp = mlkem_keygen(params).value();
    // A 12-bit coefficient of q or more in the last polynomial of the key.
    Bytes unreduced = kp.ek;
    const std::size_t last_poly = unreduced.size() - 32 - 384;
    unreduced[last_poly + 3] = 0xFF;
    unreduced[last_poly + 4] |= 0x0F;
    EXPECT_EQ(mlkem_encaps(params, unreduced).error(), CryptoError::InvalidPublicKey);
    // The embedded encapsulation key no longer matches its stored hash.
    auto enc = mlkem_encaps(params, kp.ek).value();
    SecretBytes corrupted = kp.dk.clone();
    corrupted[kp.dk.size() / 2] ^= 1;
    EXPECT_EQ(mlkem_decaps(params, corrupted, enc.ciphertext).error(), CryptoError::InvalidPublicKey);
  }
}

TEST(XWing, RandomRoundTripsAgreeAndTamperingChangesTheSecret) {
  for (int i = 0; i < 10; ++i) {
    auto kp = xwing_keygen().value();
    ASSERT_EQ(kp.pk.size(), kXWingPublicKeySize);
    auto enc = xwing_encaps(kp.pk).value();
    ASSERT_EQ(enc.ciphertext.size(), kXWingCiphertextSize);
    EXPECT_TRUE(ct_equal(xwing_decaps(kp.sk, enc.ciphertext).value(), enc.shared_secret));
    // Either half of the ciphertext changed: the ML-KEM part, the X25519 share.
    for (const std::size_t at : {std::size_t{5}, kXWingCiphertextSize - 1}) {
      Bytes forged = enc.ciphertext;
      forged[at] ^= 0x01;
      auto ss = xwing_decaps(kp.sk, forged);
      ASSERT_TRUE(ss);
      EXPECT_FALSE(ct_equal(*ss, enc.shared_secret)) << "byte " << at;
    }
  }
}

TEST(XWing, SmallOrderShareStillDecapsulates) {
  auto kp = xwing_keygen().value();
  auto enc = xwing_encaps(kp.pk).value();
  Bytes forged = enc.ciphertext;
  std::fill(forged.end() - 32, forged.end(), 0);  // the point of order 1 (u = 0)
  auto ss = xwing_decaps(kp.sk, forged);
  ASSERT_TRUE(ss);
  EXPECT_FALSE(ct_equal(*ss, enc.shared_secret));
}

TEST(XWing, WrongLengthsAreRefused) {
  auto kp = xwing_keygen().value();
  auto enc = xwing_encaps(kp.pk).value();
  for (const int delta : {-1, 1}) {
    EXPECT_EQ(xwing_keygen_from_seed(fresh(kXWingPrivateKeySize + delta)).error(), CryptoError::InvalidLength);
    EXPECT_EQ(xwing_encaps(fresh(kXWingPublicKeySize + delta)).error(), CryptoError::InvalidLength);
    EXPECT_EQ(xwing_encaps(kp.pk, fresh(kXWingEncapsSeedSize + delta)).error(), CryptoError::InvalidLength);
    EXPECT_EQ(xwing_decaps(SecretBytes(fresh(kXWingPrivateKeySize + delta)), enc.ciphertext).error(),
              CryptoError::InvalidLength);
    EXPECT_EQ(xwing_decaps(kp.sk, fresh(kXWingCiphertextSize + delta)).error(), CryptoError::InvalidLength);
  }
}
