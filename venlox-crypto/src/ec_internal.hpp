#pragma once
// Shared pieces of the prime-curve code. Internal to the library.
#include <openssl/ec.h>

#include "openssl_util.hpp"
#include "venlox/crypto/ec_curve.hpp"

namespace venlox::crypto::detail {

// The curve's group, built once per process (read-only afterwards).
const EC_GROUP* ec_group(EcCurve curve);
const char* ec_group_name(EcCurve curve);
HashAlg ec_hash(EcCurve curve);

// A fresh constant-time BIGNUM.
BnPtr secret_bn();

// The private scalar, checked to lie in [1, n-1].
Result<BnPtr> ec_private_scalar(EcCurve curve, ByteView private_key);

// The decoded public point; InvalidPublicKey unless uncompressed and on the curve.
Result<EcPointPtr> ec_public_point(EcCurve curve, ByteView public_key);

// scalar * G, uncompressed.
Result<Bytes> ec_public_from_scalar(EcCurve curve, const BIGNUM* scalar);

}  // namespace venlox::crypto::detail
