#pragma once
// HKDF (RFC 5869) over the SHA-2 hashes.
#include <cstddef>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/hash.hpp"

namespace venlox::crypto {

// PRK = HMAC(salt, ikm); an empty salt stands for hash_length(alg) zero bytes.
SecretBytes hkdf_extract(HashAlg alg, ByteView salt, ByteView ikm);

// `length` bytes of output keying material. HkdfOutputLengthInvalid when `length`
// exceeds 255 * hash_length(alg); InvalidLength when `prk` is shorter than a hash.
Result<SecretBytes> hkdf_expand(HashAlg alg, ByteView prk, ByteView info, std::size_t length);

}  // namespace venlox::crypto
