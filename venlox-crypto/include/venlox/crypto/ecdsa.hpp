#pragma once
// ECDSA with P-256/SHA-256 and P-384/SHA-384. Signing is deterministic (RFC 6979):
// the nonce comes from HMAC over the key and the message digest, so a weak random
// source at signing time cannot leak the key.
#include "venlox/crypto/ec_curve.hpp"

namespace venlox::crypto {

// A DER-encoded signature (SEQUENCE { r INTEGER, s INTEGER }) over `message`, which
// is hashed with the curve's hash.
Result<Bytes> ecdsa_sign(EcCurve curve, ByteView private_key, ByteView message);

// Accepts only a strict DER signature that verifies; InvalidSignature otherwise,
// InvalidPublicKey for a key that is not a point on the curve.
Result<void> ecdsa_verify(EcCurve curve, ByteView public_key, ByteView message, ByteView der_signature);

// The same for the fixed-width r || s form (IEEE P1363).
Result<void> ecdsa_verify_p1363(EcCurve curve, ByteView public_key, ByteView message, ByteView signature);

}  // namespace venlox::crypto
