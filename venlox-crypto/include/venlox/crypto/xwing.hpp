#pragma once
// X-Wing: the hybrid of ML-KEM-768 and X25519 (draft-connolly-cfrg-xwing-kem).
// The private key is a 32-byte seed from which both component keys are expanded;
// the public key is ek_ML-KEM || X25519 public key, the ciphertext ct_ML-KEM || X25519 share.
#include <cstddef>
#include <span>
#include <vector>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"
#include "venlox/crypto/mlkem.hpp"

namespace venlox::crypto {

inline constexpr std::size_t kXWingPrivateKeySize = 32;
inline constexpr std::size_t kXWingPublicKeySize = 1216;
inline constexpr std::size_t kXWingCiphertextSize = 1120;
inline constexpr std::size_t kXWingEncapsSeedSize = 64;  // ML-KEM m || X25519 ephemeral key
inline constexpr std::size_t kXWingSharedSecretSize = 32;

struct XWingKeyPair {
  SecretBytes sk;  // the 32-byte seed
  Bytes pk;
};

// The key pair whose private key is `seed` (32 bytes, else InvalidLength).
Result<XWingKeyPair> xwing_keygen_from_seed(ByteView seed);

// A key pair from fresh randomness.
Result<XWingKeyPair> xwing_keygen();

// Encapsulation with the caller's 64-byte `eseed` (for known-answer tests).
// InvalidLength for wrong sizes; InvalidPublicKey for an unreduced ML-KEM key.
Result<KemEncapsulation> xwing_encaps(ByteView pk, ByteView eseed);

// Encapsulation with fresh randomness.
Result<KemEncapsulation> xwing_encaps(ByteView pk);

// Encapsulations to many keys with fresh randomness, each answered as the one above answers
// it, their X25519 halves made together (x25519_each).
std::vector<Result<KemEncapsulation>> xwing_encaps_each(std::span<const ByteView> pks);

// Decapsulation; InvalidLength for a wrong-sized key or ciphertext. Forged ciphertexts give
// unrelated secrets, as with ML-KEM.
Result<SecretBytes> xwing_decaps(const SecretBytes& sk, ByteView ciphertext);

}  // namespace venlox::crypto
