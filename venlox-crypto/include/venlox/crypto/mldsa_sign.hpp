#pragma once
// The program's one way of making an ML-DSA-44 signature outside the MLS library:
// hedged whenever the random source works, and never failing for lack of it.
#include <array>
#include <cstdint>
#include <functional>
#include <span>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/mldsa.hpp"

namespace venlox::crypto {

// Fills the buffer with random bytes, or reports why it could not.
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// The 2,420-byte ML-DSA-44 signature of `message` under the empty context, hedged
// with 32 bytes from the operating system's random source; deterministic (rnd all
// zero) when that source fails. `signing_key` must be an ML-DSA-44 key.
Bytes mldsa_sign(const mldsa::SigningKey& signing_key, ByteView message);

// The same with the randomness drawn from `random` instead.
Bytes mldsa_sign(const mldsa::SigningKey& signing_key, ByteView message, const RandomSource& random);

// Two signatures as the function above makes each, each hedged with randomness of its own,
// the two messages hashed side by side (a commit's two group infos cost about one).
std::array<Bytes, 2> mldsa_sign_pair(const mldsa::SigningKey& signing_key, ByteView first, ByteView second);
std::array<Bytes, 2> mldsa_sign_pair(const mldsa::SigningKey& signing_key, ByteView first, ByteView second,
                                     const RandomSource& random);

}  // namespace venlox::crypto
