#pragma once
// Authenticated encryption: AES-GCM and ChaCha20-Poly1305 with 12-byte nonces, and
// XChaCha20-Poly1305 with 24-byte nonces. The 16-byte tag is appended to the ciphertext.
#include <cstddef>
#include <cstdint>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

// Values are the HPKE AEAD identifiers.
enum class AeadAlg : std::uint16_t { Aes128Gcm = 1, Aes256Gcm = 2, ChaCha20Poly1305 = 3 };

constexpr std::size_t aead_key_length(AeadAlg alg) { return alg == AeadAlg::Aes128Gcm ? 16 : 32; }
inline constexpr std::size_t kAeadNonceLength = 12;
inline constexpr std::size_t kAeadTagLength = 16;

// ciphertext || tag. InvalidLength for a key or nonce of the wrong size.
Result<Bytes> aead_seal(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);

// The plaintext; AeadDecryptionError when the tag does not authenticate (or the input
// is shorter than a tag), InvalidLength for a key or nonce of the wrong size.
Result<Bytes> aead_open(AeadAlg alg, ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

inline constexpr std::size_t kXChaChaKeyLength = 32;
inline constexpr std::size_t kXChaChaNonceLength = 24;

Result<Bytes> xchacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes> xchacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext);

}  // namespace venlox::crypto
