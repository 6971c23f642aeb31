#pragma once
// The hybrid key agreement that hands a secret to a device which published an X25519 key
// and an ML-KEM-768 encapsulation key grown from one 96-byte secret: the X25519 secret key
// (bytes 0..31) and the ML-KEM key-generation seed d || z (bytes 32..95). The shared secret
// is 64 bytes, the ML-KEM secret followed by the X25519 secret, so an attacker has to break
// both to learn it. The seed handover of a new device and the history copy both use it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::crypto {

inline constexpr std::size_t kHybridSecretLength = 96;
inline constexpr std::size_t kHybridEncapsKeyLength = 1184;
inline constexpr std::size_t kHybridCiphertextLength = 1088;
inline constexpr std::size_t kHybridSharedSecretLength = 64;

// One byte; the texts are what the error shows.
enum class TransferCryptoError : std::uint8_t { Length, Key, NonContributory, Signature, Open, Version };

// "bad key or ciphertext length", "invalid public key", "non-contributory key agreement",
// "signature does not verify", "chunk does not open", "unknown sealed-chunk version".
std::string_view fmt_transfer_crypto_error(TransferCryptoError e);

template <class T>
using TransferResult = std::expected<T, TransferCryptoError>;

struct HybridPublicKeys {
  X25519PublicKey x25519_pub{};
  Bytes encaps_key;  // 1184 bytes
};

// The public keys of a 96-byte secret; Length for any other size.
TransferResult<HybridPublicKeys> hybrid_keys_from_secret(ByteView secret);

struct HybridEncapsulation {
  SecretBytes shared_secret;  // 64 bytes: ML-KEM secret, then X25519 secret
  X25519PublicKey ephemeral_pub{};
  Bytes ciphertext;  // 1088 bytes
};

// Encapsulation to the peer's keys (32 and 1184 bytes, else Length) with fresh randomness.
// Key when the encapsulation key does not decode (or the random source fails, which leaves
// no usable key either); NonContributory when the X25519 secret is all zeros.
TransferResult<HybridEncapsulation> hybrid_encapsulate(ByteView peer_x25519_pub, ByteView peer_encaps_key);

// The 64-byte shared secret for the holder of the 96-byte secret. Length unless the
// secret, the peer key and the ciphertext have 96, 32 and 1088 bytes; NonContributory for
// a low-order peer key. A forged ciphertext is not an error: it gives an unrelated secret.
TransferResult<SecretBytes> hybrid_decapsulate(ByteView secret, ByteView peer_x25519_pub, ByteView ciphertext);

}  // namespace venlox::crypto
