// The program's signing helper: hedged when the random source works, deterministic
// when it fails, always under the empty context.
#include <gtest/gtest.h>

#include "venlox/crypto/mldsa_sign.hpp"

using namespace venlox::crypto;

namespace {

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
  EXPECT_NE(a, b);
  EXPECT_TRUE(verify(f, kMessage, {}, a));
  EXPECT_TRUE(verify(f, kMessage, {}, b));
}

TEST(MlDsaSign, UsesTheDrawnBytesAsRnd) {
  const Fixture f = make_fixture();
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
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, *mldsa::sign(f.key, kMessage, {}, mldsa::kDeterministicRnd));
  EXPECT_TRUE(verify(f, kMessage, {}, a));
}

TEST(MlDsaSign, DoesNotVerifyUnderANonEmptyContext) {
  const Fixture f = make_fixture();
  for (const Bytes& sig : {mldsa_sign(f.key, kMessage), mldsa_sign(f.key, kMessage, failing_source)}) {
    const auto r = verify(f, kMessage, Bytes{'x'}, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::InvalidSignature);
  }
}
