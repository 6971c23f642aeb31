// Properties of ML-DSA across the three parameter sets: round trips, tamper
// detection, context separation, message formatting and length checks.
#include <gtest/gtest.h>

#include <optional>

#include <vector>

#include "venlox/crypto/mldsa.hpp"

using namespace venlox::crypto;
using mldsa::ParameterSet;

namespace {

// The error of a result, or none when it succeeded (so a wrong success fails cleanly).
template <class R>
std::optional<CryptoError> error_of(const R& r) {
  // An empty optional compares unequal to any CryptoError, so a check against an expected error
  // fails without calling error() on a success, which std::expected does not allow.
  if (r) return std::nullopt;
  return r.error();
}

struct SetCase {
  ParameterSet set;
  std::size_t public_key, signature;
};

const SetCase kSets[] = {
    {ParameterSet::MlDsa44, 1312, 2420},
    {ParameterSet::MlDsa65, 1952, 3309},
    {ParameterSet::MlDsa87, 2592, 4627},
};

// Each test gets a newly generated key pair, and key_ is expanded from that pair's seed, so sign
// (through key_) and verify (through the encoded public key) belong together. A failed ASSERT in
// SetUp keeps the test body from running, which is why the bodies dereference key_ without a
// check.
class MlDsaProperties : public ::testing::TestWithParam<SetCase> {
 protected:
  void SetUp() override {
    auto pair = mldsa::generate(GetParam().set);
    ASSERT_TRUE(pair);
    pair_ = std::move(*pair);
    auto key = mldsa::SigningKey::from_seed(GetParam().set, pair_.seed);
    ASSERT_TRUE(key);
    key_.emplace(std::move(*key));
  }
  // Deterministic unless a rnd is given, so equal arguments give equal signatures. A signing error
  // is recorded with EXPECT, since ASSERT cannot be used in a function that returns a value, and
  // the caller goes on with an empty signature.
  Bytes sign(ByteView msg, ByteView ctx, mldsa::Rnd rnd = mldsa::kDeterministicRnd) {
    auto sig = mldsa::sign(*key_, msg, ctx, rnd);
    EXPECT_TRUE(sig);
    return sig ? *sig : Bytes{};
  }
  Result<void> verify(ByteView msg, ByteView ctx, ByteView sig) {
    return mldsa::verify(GetParam().set, pair_.public_key, msg, ctx, sig);
  }

  mldsa::KeyPair pair_;
  std::optional<mldsa::SigningKey> key_;
  const Bytes msg_ = Bytes{'h', 'e', 'l', 'l', 'o'};
};

std::array<std::uint8_t, 32> rnd_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> r;
  r.fill(fill);
  return r;
}

TEST_P(MlDsaProperties, SizesMatchTheParameterSet) {
  EXPECT_EQ(pair_.public_key.size(), GetParam().public_key);
  EXPECT_EQ(mldsa::public_key_size(GetParam().set), GetParam().public_key);
  EXPECT_EQ(mldsa::signature_size(GetParam().set), GetParam().signature);
  EXPECT_EQ(sign(msg_, {}).size(), GetParam().signature);
}

TEST_P(MlDsaProperties, SignaturesVerifyThroughBothKeyForms) {
  const Bytes ctx = {1, 2, 3};
  for (const Bytes& msg : {Bytes{}, msg_, Bytes(5000, 0xAB)}) {
    const Bytes sig = sign(msg, ctx, rnd_of(7));
    EXPECT_TRUE(verify(msg, ctx, sig));
    auto vk = mldsa::VerifyingKey::decode(GetParam().set, pair_.public_key);
    ASSERT_TRUE(vk);
    EXPECT_TRUE(mldsa::verify(*vk, msg, ctx, sig));
  }
}

TEST_P(MlDsaProperties, SeedAndExpandedKeySignAlike) {
  // Deterministic signing repeats; the one-shot seed form equals the expanded key;
  // a different rnd gives a different, equally valid signature.
  const Bytes a = sign(msg_, {});
  EXPECT_EQ(sign(msg_, {}), a);
  auto from_seed = mldsa::sign(GetParam().set, pair_.seed, msg_, {}, mldsa::kDeterministicRnd);
  ASSERT_TRUE(from_seed);
  EXPECT_EQ(*from_seed, a);
  const Bytes hedged = sign(msg_, {}, rnd_of(1));
  EXPECT_NE(hedged, a);
  EXPECT_TRUE(verify(msg_, {}, hedged));
}

// Two messages signed as a pair give the signatures each gets alone, with its own hedge:
// of equal length, of different numbers of sponge blocks, and one of them empty.
TEST_P(MlDsaProperties, PairedSignaturesAreTheSingleOnes) {
  const Bytes ctx = {4, 5};
  const std::pair<Bytes, Bytes> cases[] = {
      {Bytes(300, 1), Bytes(300, 2)}, {Bytes(5000, 3), Bytes(70, 4)}, {Bytes{}, Bytes(135, 5)}, {msg_, Bytes(136 * 3, 6)}};
  for (const auto& [first, second] : cases) {
    auto pair = mldsa::sign_pair(*key_, first, second, ctx, rnd_of(1), rnd_of(2));
    ASSERT_TRUE(pair);
    EXPECT_EQ((*pair)[0], sign(first, ctx, rnd_of(1))) << first.size() << " " << second.size();
    EXPECT_EQ((*pair)[1], sign(second, ctx, rnd_of(2))) << first.size() << " " << second.size();
  }
  // The context length has to fit in one byte, so 255 is the longest context and 256 the first
  // length refused.
  EXPECT_EQ(error_of(mldsa::sign_pair(*key_, msg_, msg_, Bytes(256, 0), rnd_of(1), rnd_of(2))), CryptoError::InvalidLength);
}

TEST_P(MlDsaProperties, FormattedMessageIsZeroLengthContextMessage) {
  const Bytes ctx = {9, 8, 7};
  // The layout is a zero byte, the context length, the context, then the message: here 0, 3, 9, 8,
  // 7, 'h', 'e', 'l', 'l', 'o'. The internal calls take these ten bytes as they are, so they must
  // equal what the public calls build for themselves.
  Bytes formatted = {0, static_cast<std::uint8_t>(ctx.size())};
  formatted.insert(formatted.end(), ctx.begin(), ctx.end());
  formatted.insert(formatted.end(), msg_.begin(), msg_.end());
  const Bytes sig = mldsa::sign_internal(*key_, formatted, mldsa::kDeterministicRnd);
  EXPECT_EQ(sig, sign(msg_, ctx));
  auto vk = mldsa::VerifyingKey::decode(GetParam().set, pair_.public_key);
  ASSERT_TRUE(vk);
  EXPECT_TRUE(mldsa::verify_internal(*vk, formatted, sig));
}

TEST_P(MlDsaProperties, FlippedBitsAreRefused) {
  const Bytes sig = sign(msg_, {});
  ASSERT_TRUE(verify(msg_, {}, sig));

  for (std::size_t bit : {0u, 7u, 40u, 3u * 8}) {
    Bytes m = msg_;
    // The modulus keeps the index inside the five-byte message: bit 24 is the lowest bit of byte
    // 3, while bit 40 gives 40 / 8 = 5 and wraps to byte 0.
    m[bit / 8 % m.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(error_of(verify(m, {}, sig)), CryptoError::InvalidSignature) << "message bit " << bit;
  }
  // Challenge hash, the start and the end of z, and the hint counts.
  const std::size_t n = sig.size();
  // Offsets count from the end where the sets differ in size. The hint takes the last 84, 61 or 83
  // bytes, so n - 100 is still in z for all three sets and n - 1 is the last hint count. A flip
  // keeps the length, so the error must be InvalidSignature.
  for (std::size_t byte : {std::size_t{0}, std::size_t{40}, n / 2, n - 100, n - 1}) {
    Bytes s = sig;
    s[byte] ^= 0x01;
    EXPECT_EQ(error_of(verify(msg_, {}, s)), CryptoError::InvalidSignature) << "signature byte " << byte;
  }
  // The matrix seed and the packed t1.
  for (std::size_t byte : {std::size_t{0}, std::size_t{31}, std::size_t{32}, pair_.public_key.size() - 1}) {
    // Bytes 0 and 31 are the ends of the 32-byte matrix seed and byte 32 is the first of t1. The
    // key keeps its right length, so the change has to surface as a signature mismatch.
    Bytes pk = pair_.public_key;
    pk[byte] ^= 0x01;
    EXPECT_EQ(error_of(mldsa::verify(GetParam().set, pk, msg_, {}, sig)), CryptoError::InvalidSignature)
        << "public key byte " << byte;
  }
}

TEST_P(MlDsaProperties, ContextsAreSeparated) {
  const Bytes empty_ctx_sig = sign(msg_, {});
  const Bytes ctx = {'a'};
  EXPECT_EQ(error_of(verify(msg_, ctx, empty_ctx_sig)), CryptoError::InvalidSignature);
  const Bytes ctx_sig = sign(msg_, ctx);
  EXPECT_EQ(error_of(verify(msg_, {}, ctx_sig)), CryptoError::InvalidSignature);
  // The context is bound as its own field, not as a prefix of the message.
  const Bytes shifted = {'a', 'h', 'e', 'l', 'l', 'o'};
  // With context 'a' the signed bytes are 0, 1, 'a', 'h' and so on; with the empty context and
  // this message they are 0, 0, 'a', 'h' and so on. Only the length byte tells them apart, so
  // leaving it out of the signed bytes would make this verify.
  EXPECT_FALSE(verify(shifted, {}, ctx_sig));
}

TEST_P(MlDsaProperties, WrongLengthsAreRefused) {
  const ParameterSet set = GetParam().set;
  const Bytes sig = sign(msg_, {});
  const Bytes long_ctx(256, 'c');
  const Bytes max_ctx(255, 'c');

  EXPECT_EQ(error_of(mldsa::sign(*key_, msg_, long_ctx, mldsa::kDeterministicRnd)), CryptoError::InvalidLength);
  EXPECT_TRUE(verify(msg_, max_ctx, sign(msg_, max_ctx)));
  EXPECT_EQ(error_of(verify(msg_, long_ctx, sig)), CryptoError::InvalidLength);

  for (std::size_t seed_len : {0u, 31u, 33u}) {
    EXPECT_EQ(error_of(mldsa::keygen_from_seed(set, Bytes(seed_len, 1))), CryptoError::InvalidLength);
    EXPECT_EQ(error_of(mldsa::SigningKey::from_seed(set, Bytes(seed_len, 1))), CryptoError::InvalidLength);
  }
  EXPECT_EQ(error_of(mldsa::SigningKey::from_encoded(set, Bytes(mldsa::encoded_secret_key_size(set) - 1, 0))),
            CryptoError::InvalidLength);

  // The long form is a valid signature with one byte added, so a verifier that ignored trailing
  // bytes would accept it. Both lengths must be refused as InvalidLength, apart from any mismatch
  // in content.
  Bytes short_sig(sig.begin(), sig.end() - 1), long_sig = sig;
  long_sig.push_back(0);
  EXPECT_EQ(error_of(verify(msg_, {}, short_sig)), CryptoError::InvalidLength);
  EXPECT_EQ(error_of(verify(msg_, {}, long_sig)), CryptoError::InvalidLength);

  Bytes short_pk(pair_.public_key.begin(), pair_.public_key.end() - 1), long_pk = pair_.public_key;
  long_pk.push_back(0);
  EXPECT_EQ(error_of(mldsa::verify(set, short_pk, msg_, {}, sig)), CryptoError::InvalidLength);
  EXPECT_EQ(error_of(mldsa::VerifyingKey::decode(set, long_pk)), CryptoError::InvalidLength);
}

// The signature size serves as the test name suffix: it is unique among the three sets and made of
// digits only, as GoogleTest needs names that are distinct and alphanumeric.
INSTANTIATE_TEST_SUITE_P(AllSets, MlDsaProperties, ::testing::ValuesIn(kSets),
                         [](const auto& info) { return std::to_string(info.param.signature); });

TEST(MlDsa, KeyOfOneSetDoesNotVerifyAnother) {
  auto pair = mldsa::generate(ParameterSet::MlDsa44);
  ASSERT_TRUE(pair);
  auto sig = mldsa::sign(ParameterSet::MlDsa44, pair->seed, Bytes{1}, {}, mldsa::kDeterministicRnd);
  ASSERT_TRUE(sig);
  // The 1312-byte key of MlDsa44 is not the 1952 bytes that MlDsa65 expects, so the refusal is
  // about length and not about the signature.
  EXPECT_EQ(error_of(mldsa::verify(ParameterSet::MlDsa65, pair->public_key, Bytes{1}, {}, *sig)),
            CryptoError::InvalidLength);
}

TEST(MlDsa, SameSeedGivesSameKeyAndSeedIsKept) {
  const Bytes seed(32, 0x2a);
  auto a = mldsa::keygen_from_seed(ParameterSet::MlDsa44, seed);
  auto b = mldsa::keygen_from_seed(ParameterSet::MlDsa44, seed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_TRUE(ct_equal(a->seed, seed));
  auto other = mldsa::keygen_from_seed(ParameterSet::MlDsa65, seed);
  ASSERT_TRUE(other);
  // Only the first 32 bytes, the matrix seed, are compared. Whole keys of the two sets differ in
  // length, so comparing them would pass even if the seed expansion ignored the set.
  EXPECT_NE(Bytes(other->public_key.begin(), other->public_key.begin() + 32),
            Bytes(a->public_key.begin(), a->public_key.begin() + 32))
      << "the dimensions are hashed into the seed expansion";
}

}  // namespace
