#pragma once
// The public key that belongs to an expanded ML-DSA signing key, in the standard's
// encoding (for ML-DSA-44, 1,312 bytes: the public seed, then t1 at 10 bits per
// coefficient). Whoever holds only the signing key can name the key it signs under.
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::crypto::mldsa {

const Bytes& public_key_of(const SigningKey& key);

}  // namespace venlox::crypto::mldsa
