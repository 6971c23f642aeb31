#pragma once
// ML-KEM (FIPS 203), the module-lattice key encapsulation, in its 768 and 1024
// parameter sets.
//
// Keys travel in the standard's encodings: the encapsulation key `ek` (public) and
// the expanded decapsulation key `dk` (dk_PKE || ek || H(ek) || z, secret). A key pair
// can always be rebuilt from its 64-byte seed d || z, which is the compact form to store.
#include <cstddef>
#include <cstdint>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

enum class MlKemParams : std::uint8_t { k768, k1024 };

struct MlKemSizes {
  std::size_t encaps_key;
  std::size_t decaps_key;
  std::size_t ciphertext;
};

inline constexpr std::size_t kMlKemSeedSize = 64;          // d || z
inline constexpr std::size_t kMlKemMessageSize = 32;       // the encapsulation randomness m
inline constexpr std::size_t kMlKemSharedSecretSize = 32;

MlKemSizes mlkem_sizes(MlKemParams params);

struct MlKemKeyPair {
  Bytes ek;
  SecretBytes dk;
};

// What an encapsulation hands back: the ciphertext for the holder of the private key
// and the shared secret both sides end up with.
struct KemEncapsulation {
  Bytes ciphertext;
  SecretBytes shared_secret;
};

// Deterministic key generation from the 64-byte seed d || z. InvalidLength for any other size.
Result<MlKemKeyPair> mlkem_keygen_from_seed(MlKemParams params, ByteView seed);

// Key generation from fresh randomness.
Result<MlKemKeyPair> mlkem_keygen(MlKemParams params);

// Encapsulation to `ek` with the caller's 32-byte randomness `m` (for known-answer tests
// and derandomised protocols). InvalidLength for a wrong-sized key or m; InvalidPublicKey
// when a coefficient of the key is not reduced modulo q.
Result<KemEncapsulation> mlkem_encaps(MlKemParams params, ByteView ek, ByteView m);

// Encapsulation with fresh randomness.
Result<KemEncapsulation> mlkem_encaps(MlKemParams params, ByteView ek);

// Decapsulation. InvalidLength for a wrong-sized key or ciphertext; InvalidPublicKey when
// the encapsulation key embedded in `dk` does not match the hash stored beside it.
// A well-sized but forged ciphertext is not an error: it yields an unrelated secret
// (implicit rejection), so that a forger learns nothing from the outcome.
Result<SecretBytes> mlkem_decaps(MlKemParams params, const SecretBytes& dk, ByteView ciphertext);

// Decapsulation under the key pair that the 64-byte seed d || z generates: the same secret
// as generating the key and decapsulating with it, for less work (the public matrix is
// expanded once, for the key and the re-encryption both). InvalidLength for a wrong-sized
// seed or ciphertext.
Result<SecretBytes> mlkem_decaps_from_seed(MlKemParams params, ByteView seed, ByteView ciphertext);

}  // namespace venlox::crypto
