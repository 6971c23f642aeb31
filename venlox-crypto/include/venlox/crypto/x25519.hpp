#pragma once
// X25519 Diffie-Hellman (RFC 7748).
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/error.hpp"

namespace venlox::crypto {

inline constexpr std::size_t kX25519KeyLength = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeyLength>;

struct X25519KeyPair {
  SecretArray<kX25519KeyLength> private_key;
  X25519PublicKey public_key;
};

Result<X25519KeyPair> x25519_generate();

// The public key of a 32-byte private key (InvalidLength otherwise).
Result<X25519PublicKey> x25519_public_key(ByteView private_key);

// The shared secret. InvalidLength for a key of the wrong size; InvalidPublicKey when
// the result is all zeros (a low-order peer key), which contributes nothing secret.
Result<SecretArray<kX25519KeyLength>> x25519(ByteView private_key, ByteView peer_public_key);

// Many independent multiplications at once, each answered as the one-at-a-time function above
// answers it, in the order given. Where the processor has AVX-512 IFMA (and the vector path is
// not forced portable) eight ladders run side by side in the vector lanes at several times the
// rate of one after another; elsewhere each goes through the function above. A sender sealing
// to many recipients makes its ephemeral keys and agreements this way.
std::vector<Result<X25519PublicKey>> x25519_public_keys(std::span<const ByteView> private_keys);
// private_keys and peer_public_keys of one length (InvalidLength for every item otherwise).
std::vector<Result<SecretArray<kX25519KeyLength>>> x25519_each(std::span<const ByteView> private_keys,
                                                               std::span<const ByteView> peer_public_keys);

}  // namespace venlox::crypto
