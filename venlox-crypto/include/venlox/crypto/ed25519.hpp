#pragma once
// Ed25519 signatures (RFC 8032, pure variant). Keys come from a 32-byte seed.
#include <array>
#include <cstdint>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

inline constexpr std::size_t kEd25519SeedLength = 32;
inline constexpr std::size_t kEd25519PublicKeyLength = 32;
inline constexpr std::size_t kEd25519SignatureLength = 64;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyLength>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLength>;

struct Ed25519KeyPair {
  SecretArray<kEd25519SeedLength> seed;
  Ed25519PublicKey public_key;
};

Result<Ed25519KeyPair> ed25519_generate();

// A signing key in its working form (the seed and the public key it gives), so that
// signing does not derive the public key again. Wipes itself when dropped.
class Ed25519SigningKey {
 public:
  // InvalidLength unless the seed has 32 bytes.
  static Result<Ed25519SigningKey> from_seed(ByteView seed);

  Ed25519PublicKey public_key() const;
  Ed25519Signature sign(ByteView message) const;

 private:
  Ed25519SigningKey() = default;
  SecretArray<kEd25519SeedLength + kEd25519PublicKeyLength> key_;
};

Result<Ed25519PublicKey> ed25519_public_key(ByteView seed);
// One signature from the seed; a key that signs often is better kept as an Ed25519SigningKey.
Result<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message);

// Whether 32 bytes decode to a point of the curve (RFC 8032 section 5.1.3). Small-order
// points decode too; verification refuses what it must on its own.
bool ed25519_public_key_decodes(ByteView public_key);

// Strict verification: non-canonical S, non-canonical points and wrong lengths are
// refused with InvalidSignature (InvalidPublicKey for an unusable key).
Result<void> ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// Verification that also refuses a key or an R point of small order (libsodium's check), for
// signatures made by a party outside the system: such a key or R lets one signature pass for
// many messages or keys, which the check above admits.
Result<void> ed25519_verify_refusing_small_order(ByteView public_key, ByteView message, ByteView signature);

}  // namespace venlox::crypto
