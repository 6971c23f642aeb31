#pragma once
// The NIST prime curves offered for ECDSA, ECDH and the HPKE DH-KEMs, with their
// encodings: a private key is the big-endian scalar of the curve's byte length, a
// public key the uncompressed SEC1 point 0x04 || X || Y.
#include <cstddef>
#include <cstdint>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

enum class EcCurve : std::uint8_t { P256, P384 };

constexpr std::size_t ec_scalar_length(EcCurve curve) { return curve == EcCurve::P256 ? 32 : 48; }
constexpr std::size_t ec_point_length(EcCurve curve) { return 1 + 2 * ec_scalar_length(curve); }

struct EcKeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

// A fresh key pair with a uniformly random scalar in [1, n-1].
Result<EcKeyPair> ec_generate(EcCurve curve);

// The public point of a private scalar; InvalidLength for a wrong size, CryptoLibraryError
// for a scalar outside [1, n-1].
Result<Bytes> ec_public_key(EcCurve curve, ByteView private_key);

// Whether `public_key` is an uncompressed point on the curve (InvalidPublicKey if not).
Result<void> ec_check_public_key(EcCurve curve, ByteView public_key);

}  // namespace venlox::crypto
