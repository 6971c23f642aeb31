// The program's signing helper: hedged when the random source works, deterministic
// when it fails, always under the empty context.
#include <gtest/gtest.h>

#include "venlox/crypto/mldsa.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/crypto/vector_path.hpp"

using namespace venlox::crypto;

namespace {

// Both halves come from the same parameter set and seed: key signs and pair.public_key checks. If
// one call in make_fixture changes without the other, no signature made here verifies.
struct Fixture {
  mldsa::KeyPair pair;
  mldsa::SigningKey key;
};

Fixture make_fixture() {
  auto pair = mldsa::keygen_from_seed(mldsa::ParameterSet::MlDsa44, Bytes(32, 0x11));
  auto key = mldsa::SigningKey::from_seed(mldsa::ParameterSet::MlDsa44, Bytes(32, 0x11));
  return {std::move(*pair), std::move(*key)};
}

Result<void> verify(const Fixture& f, ByteView msg, ByteView ctx, ByteView sig) {
  return mldsa::verify(mldsa::ParameterSet::MlDsa44, f.pair.public_key, msg, ctx, sig);
}

Result<void> failing_source(std::span<std::uint8_t>) { return std::unexpected(CryptoError::InsufficientRandomness); }

const Bytes kMessage = {'d', 's', ' ', 'r', 'e', 'q'};

}  // namespace

TEST(MlDsaSign, HedgedSignaturesDifferAndVerify) {
  const Fixture f = make_fixture();
  const Bytes a = mldsa_sign(f.key, kMessage);
  const Bytes b = mldsa_sign(f.key, kMessage);
  EXPECT_EQ(a.size(), 2420u);
  // Equal signatures here would mean that both calls used the same hedge, as they do when the
  // source fails and the deterministic form is used.
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify(f, kMessage, {}, a));
  EXPECT_TRUE(verify(f, kMessage, {}, b));
}

TEST(MlDsaSign, UsesTheDrawnBytesAsRnd) {
  const Fixture f = make_fixture();
  // Fills whatever span it is given, so the hedge inside mldsa_sign is known and the same
  // signature can be made directly with 32 bytes of 0x5c. Equality also pins the empty context.
  auto fixed = [](std::span<std::uint8_t> out) -> Result<void> {
    std::fill(out.begin(), out.end(), 0x5c);
    return {};
  };
  std::array<std::uint8_t, 32> rnd;
  rnd.fill(0x5c);
  EXPECT_EQ(mldsa_sign(f.key, kMessage, fixed), *mldsa::sign(f.key, kMessage, {}, rnd));
}

TEST(MlDsaSign, FailingRandomSourceFallsBackToDeterministic) {
  const Fixture f = make_fixture();
  const Bytes a = mldsa_sign(f.key, kMessage, failing_source);
  const Bytes b = mldsa_sign(f.key, kMessage, failing_source);
  EXPECT_EQ(a.size(), 2420u);
  // Two equal signatures only show that the hedge is constant; the comparison with
  // kDeterministicRnd below shows which constant it is.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, *mldsa::sign(f.key, kMessage, {}, mldsa::kDeterministicRnd));
  EXPECT_TRUE(verify(f, kMessage, {}, a));
}

TEST(MlDsaSign, DoesNotVerifyUnderANonEmptyContext) {
  const Fixture f = make_fixture();
  // One hedged and one deterministic signature, since both routes must use the empty context. A
  // one-byte context has a legal length, so the refusal has to be InvalidSignature and not a
  // length error.
  for (const Bytes& sig : {mldsa_sign(f.key, kMessage), mldsa_sign(f.key, kMessage, failing_source)}) {
    const auto r = verify(f, kMessage, Bytes{'x'}, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::InvalidSignature);
  }
}

// Signing from a seed keeps the last signer's expansion: signers taking turns, of two
// parameter sets and on each vector path, each get the signature of their own key.
TEST(MlDsaSign, SigningFromSeedsInTurnSignsWithEachSeedsOwnKey) {
  struct Signer {
    mldsa::ParameterSet set;
    std::uint8_t fill;
  };
  // The order matters: a new seed (0x21 to 0x22), the same signer again, the same seed bytes under
  // another set, then a return to the first signer. An expansion looked up by seed alone would
  // fail at the fourth turn, where 0x22 moves from MlDsa44 to MlDsa65.
  const Signer turns[] = {{mldsa::ParameterSet::MlDsa44, 0x21}, {mldsa::ParameterSet::MlDsa44, 0x22},
                          {mldsa::ParameterSet::MlDsa44, 0x22}, {mldsa::ParameterSet::MlDsa65, 0x22},
                          {mldsa::ParameterSet::MlDsa44, 0x21}};
  for (const auto path : available_vector_paths()) {
    force_portable_path(path == VectorPath::Portable);
    for (const auto& turn : turns) {
      SCOPED_TRACE(testing::Message() << vector_path_name(path) << " fill " << int(turn.fill));
      const Bytes seed(32, turn.fill);
      auto from_seed = mldsa::sign(turn.set, seed, kMessage, {}, mldsa::kDeterministicRnd);
      auto key = mldsa::SigningKey::from_seed(turn.set, seed);
      ASSERT_TRUE(from_seed && key);
      auto expected = mldsa::sign(*key, kMessage, {}, mldsa::kDeterministicRnd);
      ASSERT_TRUE(expected);
      EXPECT_EQ(*from_seed, *expected);
      auto pair = mldsa::keygen_from_seed(turn.set, seed);
      ASSERT_TRUE(pair);
      EXPECT_TRUE(mldsa::verify(turn.set, pair->public_key, kMessage, {}, *from_seed));
    }
  }
  // The setting outlives the test, so it is lifted here in case Portable was the last path tried.
  force_portable_path(false);
}

// A pair takes the first 32 drawn bytes as the first signature's hedge and the next 32 as the
// second's; with the source failing both are the deterministic signatures.
TEST(MlDsaSign, PairSignsEachMessageAsTheSingleCallWithItsOwnHedge) {
  const Fixture f = make_fixture();
  const Bytes second_message(3000, 0x7a);
  auto counting = [](std::span<std::uint8_t> out) -> Result<void> {
    // Bytes 0 to 31 become 1 and bytes 32 to 63 become 2. Swapped halves, one half used twice or
    // two separate draws of 32 bytes (both all 1) would each give a signature that differs from
    // the expected ones.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i / 32 + 1);
    return {};
  };
  std::array<std::uint8_t, 32> rnd_first, rnd_second;
  rnd_first.fill(1);
  rnd_second.fill(2);
  const auto pair = mldsa_sign_pair(f.key, kMessage, second_message, counting);
  EXPECT_EQ(pair[0], *mldsa::sign(f.key, kMessage, {}, rnd_first));
  EXPECT_EQ(pair[1], *mldsa::sign(f.key, second_message, {}, rnd_second));
  const auto fallback = mldsa_sign_pair(f.key, kMessage, second_message, failing_source);
  EXPECT_EQ(fallback[0], *mldsa::sign(f.key, kMessage, {}, mldsa::kDeterministicRnd));
  EXPECT_EQ(fallback[1], *mldsa::sign(f.key, second_message, {}, mldsa::kDeterministicRnd));
  const auto hedged = mldsa_sign_pair(f.key, kMessage, second_message);
  EXPECT_TRUE(verify(f, kMessage, {}, hedged[0]));
  EXPECT_TRUE(verify(f, second_message, {}, hedged[1]));
  EXPECT_NE(hedged[0], fallback[0]);
}
