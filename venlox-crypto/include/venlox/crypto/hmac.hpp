#pragma once
// HMAC over the SHA-2 hashes.
#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::crypto {

// The full-length tag (hash_length(alg) bytes).
Bytes hmac(HashAlg alg, ByteView key, ByteView message);

// Whether `tag` is the full-length tag of `message`, compared in constant time.
bool hmac_verify(HashAlg alg, ByteView key, ByteView message, ByteView tag);

}  // namespace venlox::crypto
