/*
 * Signs one message, or two together, with an ML-DSA-44 key and an empty context. The overloads
 * without a random source pass random_fill to those that take one. These draw the signing
 * randomness and call the mldsa layer; if the draw or that signing fails, they sign with
 * kDeterministicRnd instead, so a failing random source does not prevent a signature.
 */
#include "venlox/crypto/mldsa_sign.hpp"

#include <cassert>

#include "venlox/crypto/random.hpp"

namespace venlox::crypto {

Bytes mldsa_sign(const mldsa::SigningKey& signing_key, ByteView message) {
  return mldsa_sign(signing_key, message, random_fill);
}

Bytes mldsa_sign(const mldsa::SigningKey& signing_key, ByteView message, const RandomSource& random) {
  assert(signing_key.parameter_set() == mldsa::ParameterSet::MlDsa44);
  SecretArray<mldsa::kRndSize> rnd;
  if (random(rnd.span())) {
    if (auto sig = mldsa::sign(signing_key, message, {}, rnd.span()); sig) return std::move(*sig);
  }
  // The empty context is always within the 255-byte limit, so this cannot fail.
  auto sig = mldsa::sign(signing_key, message, {}, mldsa::kDeterministicRnd);
  assert(sig);
  return std::move(*sig);
}

std::array<Bytes, 2> mldsa_sign_pair(const mldsa::SigningKey& signing_key, ByteView first, ByteView second) {
  return mldsa_sign_pair(signing_key, first, second, random_fill);
}

std::array<Bytes, 2> mldsa_sign_pair(const mldsa::SigningKey& signing_key, ByteView first, ByteView second,
                                     const RandomSource& random) {
  assert(signing_key.parameter_set() == mldsa::ParameterSet::MlDsa44);
  // One draw covers both signatures, so they are either both randomised or both deterministic. The
  // halves are views into this buffer, which must outlive sign_pair.
  SecretArray<2 * mldsa::kRndSize> rnd;
  if (random(rnd.span())) {
    const mldsa::Rnd rnd_first(rnd.data(), mldsa::kRndSize), rnd_second(rnd.data() + mldsa::kRndSize, mldsa::kRndSize);
    if (auto sigs = mldsa::sign_pair(signing_key, first, second, {}, rnd_first, rnd_second); sigs)
      return std::move(*sigs);
  }
  // The empty context is always within the 255-byte limit, so this cannot fail.
  auto sigs = mldsa::sign_pair(signing_key, first, second, {}, mldsa::kDeterministicRnd, mldsa::kDeterministicRnd);
  assert(sigs);
  return std::move(*sigs);
}

}  // namespace venlox::crypto
