#pragma once
// X25519MLKEM768: the hybrid post-quantum key exchange offered first on every TLS 1.3
// connection that OpenSSL makes or accepts. The ML-KEM-768 part comes first everywhere:
// client share = encapsulation key || X25519 public key, server share = ciphertext ||
// X25519 public key, shared secret = ML-KEM secret || X25519 secret.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/outcome.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::tls {

inline constexpr std::uint16_t kX25519MlKem768CodePoint = 0x11EC;
// The name the TLS library knows the group by (group lists, negotiation).
inline constexpr std::string_view kX25519MlKem768GroupName = "X25519MLKEM768";
// The name written in diagnostics.
inline constexpr std::string_view kX25519MlKem768DiagnosticName = "X25519MlKem768";

inline constexpr std::size_t kHybridClientShareSize = 1184 + 32;
inline constexpr std::size_t kHybridServerShareSize = 1088 + 32;
inline constexpr std::size_t kHybridSharedSecretSize = 32 + 32;

enum class HybridGroupError : std::uint8_t {
  InvalidKeyShare,  // wrong length, or an encapsulation key that fails the FIPS 203 check
  RandomFailure,    // the operating system's random source failed
  X25519Failure,    // the classical half failed (for example a low-order peer key)
};
std::string_view hybrid_group_error_text(HybridGroupError e);

template <class T>
using HybridResult = Outcome<T, HybridGroupError>;

// A client-side exchange in progress: made for one ClientHello, consumed by the ServerHello.
// Its secrets wipe themselves when it is dropped.
struct HybridClientExchange {
  crypto::SecretArray<crypto::kX25519KeyLength> x25519_private;
  crypto::SecretBytes mlkem_decaps_key;  // expanded form, holds the implicit-rejection value z
  crypto::Bytes key_share;               // 1216 bytes as sent
};

// Fresh X25519 and ML-KEM-768 keys for one handshake; never reused.
HybridResult<HybridClientExchange> hybrid_client_begin();

struct HybridServerResponse {
  crypto::Bytes key_share;            // 1120 bytes
  crypto::SecretBytes shared_secret;  // 64 bytes
};

// The server side in one step, given the client's 1216-byte share.
HybridResult<HybridServerResponse> hybrid_server_respond(crypto::ByteView client_share);

// Completes the client side with the server's 1120-byte share; the 64-byte shared secret.
HybridResult<crypto::SecretBytes> hybrid_client_finish(const HybridClientExchange& exchange,
                                                       crypto::ByteView server_share);

}  // namespace venlox::tls
