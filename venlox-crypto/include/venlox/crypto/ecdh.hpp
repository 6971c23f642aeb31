#pragma once
// Elliptic-curve Diffie-Hellman on P-256 and P-384.
#include "venlox/crypto/ec_curve.hpp"

namespace venlox::crypto {

// The x-coordinate of private_key * peer point, ec_scalar_length(curve) bytes.
// InvalidPublicKey for an encoding that is not an uncompressed point on the curve.
Result<SecretBytes> ecdh(EcCurve curve, ByteView private_key, ByteView peer_public_key);

}  // namespace venlox::crypto
