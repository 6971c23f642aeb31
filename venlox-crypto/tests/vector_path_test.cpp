// The AVX2 code against the portable code: the same inputs must give the same bytes on
// both paths, for many random keys (enough that some matrix entries need more than the
// usual number of SHAKE blocks), and what one path makes the other must accept.
#include <gtest/gtest.h>

#include <functional>

#include "venlox/crypto/hpke.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/vector_path.hpp"
#include "venlox/crypto/xwing.hpp"

namespace vc = venlox::crypto;

namespace {

// Runs f on the given path and restores the one in use before.
template <class F>
auto on_path(vc::VectorPath path, F&& f) {
  // The earlier choice is remembered because the switch outlasts this call. The check after
  // forcing catches a request for AVX2 that did not take effect, where both runs would use the
  // portable code and agree without proving anything.
  const bool was_portable = vc::vector_path() == vc::VectorPath::Portable;
  vc::force_portable_path(path == vc::VectorPath::Portable);
  EXPECT_EQ(vc::vector_path(), path);
  // The result is held in a variable so that the path can be restored before returning; f must
  // therefore return a value, not void.
  auto result = std::invoke(std::forward<F>(f));
  vc::force_portable_path(was_portable);
  return result;
}

constexpr auto kPortable = vc::VectorPath::Portable;
constexpr auto kAvx2 = vc::VectorPath::Avx2;

// Skipping in SetUp keeps the test bodies from running, so they may ask for kAvx2 without checking
// for it themselves.
class BothPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vc::avx2_available()) GTEST_SKIP() << "this processor has no AVX2; only the portable path runs";
  }
};

// Inputs are fresh on each run. SCOPED_TRACE names the failing round, not the seed that led to it.
vc::Bytes random(std::size_t n) { return vc::random_bytes(n).value(); }

// A plain TEST, not one of BothPaths, so it also runs without AVX2, where the list has one entry
// and un-forcing leaves the portable path in use.
TEST(VectorPath, ForcingThePortablePathSwitchesAndSwitchesBack) {
  const auto paths = vc::available_vector_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), kPortable);
  EXPECT_EQ(paths.size(), vc::avx2_available() ? 2u : 1u);
  const bool was_portable = vc::vector_path() == kPortable;
  vc::force_portable_path(true);
  EXPECT_EQ(vc::vector_path(), kPortable);
  vc::force_portable_path(false);
  // Passing false only lifts the restriction: AVX2 is used where the processor has it, the
  // portable code otherwise.
  EXPECT_EQ(vc::vector_path(), vc::avx2_available() ? kAvx2 : kPortable);
  vc::force_portable_path(was_portable);
  EXPECT_EQ(vc::vector_path_name(kPortable), "portable");
  EXPECT_EQ(vc::vector_path_name(kAvx2), "avx2");
}

TEST_F(BothPaths, MlKemGivesTheSameBytes) {
  for (const auto params : {vc::MlKemParams::k768, vc::MlKemParams::k1024}) {
    for (int round = 0; round < 48; ++round) {
      SCOPED_TRACE(round);
      const vc::Bytes seed = random(vc::kMlKemSeedSize), m = random(vc::kMlKemMessageSize);
      // The lambda captures one seed, so both paths start from identical input and any difference
      // comes from the arithmetic.
      const auto keygen = [&] { return vc::mlkem_keygen_from_seed(params, seed).value(); };
      const auto a = on_path(kPortable, keygen), b = on_path(kAvx2, keygen);
      ASSERT_EQ(a.ek, b.ek);
      ASSERT_TRUE(vc::ct_equal(a.dk, b.dk));

      // Both runs use a.ek, already shown equal to b.ek, and the same m, without which two
      // encapsulations would differ by design.
      const auto encaps = [&] { return vc::mlkem_encaps(params, a.ek, m).value(); };
      const auto ea = on_path(kPortable, encaps), eb = on_path(kAvx2, encaps);
      ASSERT_EQ(ea.ciphertext, eb.ciphertext);
      ASSERT_TRUE(vc::ct_equal(ea.shared_secret, eb.shared_secret));

      vc::Bytes tampered = ea.ciphertext;
      // Flips one bit in a byte that moves with the round: round 5 alters byte 5, and the 48
      // rounds cover bytes 0 to 47. ML-KEM ciphertexts are longer than that, so the modulo only
      // guards the index.
      tampered[static_cast<std::size_t>(round) % tampered.size()] ^= 0x10;
      const vc::Bytes* ciphertexts[] = {&ea.ciphertext, &tampered};
      for (const vc::Bytes* ct : ciphertexts) {
        const auto expanded = [&] { return vc::mlkem_decaps(params, a.dk, *ct).value(); };
        const auto from_seed = [&] { return vc::mlkem_decaps_from_seed(params, seed, *ct).value(); };
        const auto ka = on_path(kPortable, expanded), kb = on_path(kAvx2, expanded);
        const auto sa = on_path(kPortable, from_seed), sb = on_path(kAvx2, from_seed);
        ASSERT_TRUE(vc::ct_equal(ka, kb));
        ASSERT_TRUE(vc::ct_equal(sa, sb));
        // The expanded key and the seed must lead to the same secret, for the tampered ciphertext
        // too, so the secret used for rejection has to agree as well.
        ASSERT_TRUE(vc::ct_equal(ka, sa));
        // Decapsulating the tampered ciphertext still succeeds but must give another secret. The
        // pointer comparison tells which ciphertext is in hand, so equality is expected for the
        // genuine one and inequality for the other.
        EXPECT_EQ(vc::ct_equal(ka, ea.shared_secret), ct == &ea.ciphertext);
      }
    }
  }
}

TEST_F(BothPaths, MlDsaGivesTheSameBytesAndEachVerifiesTheOther) {
  using vc::mldsa::ParameterSet;
  for (const auto set : {ParameterSet::MlDsa44, ParameterSet::MlDsa65, ParameterSet::MlDsa87}) {
    for (int round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      // The message length grows with the round, from 33 to 38 bytes.
      const vc::Bytes seed = random(vc::mldsa::kSeedSize), message = random(33 + round);
      std::array<std::uint8_t, vc::mldsa::kRndSize> rnd;
      // The temporary returned by random() lives until the end of the full expression, so its
      // iterator stays valid during the copy.
      std::copy_n(random(rnd.size()).begin(), rnd.size(), rnd.begin());
      const auto keygen = [&] { return vc::mldsa::keygen_from_seed(set, seed).value(); };
      const auto ka = on_path(kPortable, keygen), kb = on_path(kAvx2, keygen);
      ASSERT_EQ(ka.public_key, kb.public_key);

      // With rnd fixed, signing is deterministic, so the signatures can be compared byte for byte.
      const auto sign = [&] { return vc::mldsa::sign(set, seed, message, {}, rnd).value(); };
      const auto sa = on_path(kPortable, sign), sb = on_path(kAvx2, sign);
      ASSERT_EQ(sa, sb);
      // A key expanded on one path signs alike on the other.
      const auto key = on_path(kAvx2, [&] { return vc::mldsa::SigningKey::from_seed(set, seed).value(); });
      EXPECT_EQ(on_path(kPortable, [&] { return vc::mldsa::sign(key, message, {}, rnd).value(); }), sa);
      // The portable path's key lacks the AVX2 path's 16-bit forms of s1 and s2, and signs
      // through the 32-bit transform there instead.
      const auto portable_key = on_path(kPortable, [&] { return vc::mldsa::SigningKey::from_seed(set, seed).value(); });
      EXPECT_EQ(on_path(kAvx2, [&] { return vc::mldsa::sign(portable_key, message, {}, rnd).value(); }), sa);

      for (const auto path : {kPortable, kAvx2}) {
        EXPECT_TRUE(on_path(path, [&] { return vc::mldsa::verify(set, ka.public_key, message, {}, sa); }));
        vc::Bytes forged = sa;
        // Rounds 0 to 5 alter bytes 0, 97, 194, 291, 388 and 485, all inside the shortest ML-DSA
        // signature. Byte 0 belongs to the challenge hash, the others to the encoded response
        // vector, so both parts get tampered with.
        forged[static_cast<std::size_t>(round) * 97 % forged.size()] ^= 0x01;
        EXPECT_FALSE(on_path(path, [&] { return vc::mldsa::verify(set, ka.public_key, message, {}, forged); }));
      }
    }
  }
}

TEST_F(BothPaths, LatticeHpkeKemsGiveTheSameBytes) {
  // Fixed input material for derivation and for encapsulation: without ikm_e each send would draw
  // its own randomness and the two paths could not be compared.
  const vc::Bytes ikm = random(32), ikm_e = random(64);
  for (const auto kem : {vc::HpkeKemId::MlKem768, vc::HpkeKemId::MlKem1024, vc::HpkeKemId::XWing}) {
    // An export-only suite encrypts nothing, so the KEM output and the exported secret are all
    // there is to compare.
    const vc::HpkeSuite suite{kem, vc::HpkeKdfId::HkdfSha256, vc::HpkeAeadId::ExportOnly};
    const auto derive = [&] { return vc::hpke_derive_key_pair(kem, ikm).value(); };
    const auto a = on_path(kPortable, derive), b = on_path(kAvx2, derive);
    ASSERT_EQ(a.public_key, b.public_key);
    ASSERT_TRUE(vc::ct_equal(a.private_key, b.private_key));
    const auto send = [&] { return vc::hpke_send_export(suite, a.public_key, {}, {}, 32, ikm_e).value(); };
    const auto sa = on_path(kPortable, send), sb = on_path(kAvx2, send);
    ASSERT_EQ(sa.kem_output, sb.kem_output);
    ASSERT_TRUE(sa.secret == sb.secret);
    // Receiving from sa alone is enough, since sb was just shown to be the same. The suite, the
    // empty inputs and the length of 32 repeat those of the sender, because the exported secret
    // depends on them.
    for (const auto path : {kPortable, kAvx2}) {
      const auto received = on_path(path, [&] {
        return vc::hpke_receive_export(suite, sa.kem_output, a.private_key, {}, {}, 32).value();
      });
      EXPECT_TRUE(received == sa.secret);
    }
  }
}

}  // namespace
