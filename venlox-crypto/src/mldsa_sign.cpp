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

}  // namespace venlox::crypto
