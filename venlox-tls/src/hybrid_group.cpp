/*
 * Performs both sides of a key exchange that pairs ML-KEM-768 with X25519. The client begins and
 * sends its share, the server answers in one call with its own share and the secret, and the
 * client finishes from that answer. Nothing is kept here between calls: the client's private state
 * travels in the returned exchange, which must be the same one passed to the finish. Any failing
 * step returns an error at once, so no caller sees a secret built from one half.
 */
#include "venlox/tls/hybrid_group.hpp"

#include <algorithm>

#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"

namespace venlox::tls {

namespace {

// These are the split points inside the shares. Each must equal its share size less the 32 X25519
// bytes, or the tail handed to X25519 has the wrong length.
constexpr std::size_t kEncapsKeySize = 1184;
constexpr std::size_t kCiphertextSize = 1088;

// Sizes the buffer for both inputs up front, then writes the second right after the first: 32 + 32
// bytes put the X25519 secret at offset 32.
crypto::SecretBytes concat_secrets(crypto::ByteView first, crypto::ByteView second) {
  crypto::SecretBytes out(first.size() + second.size());
  std::copy(first.begin(), first.end(), out.data());
  std::copy(second.begin(), second.end(), out.data() + first.size());
  return out;
}

}  // namespace

std::string_view hybrid_group_error_text(HybridGroupError e) {
  switch (e) {
    case HybridGroupError::InvalidKeyShare: return "invalid key share";
    case HybridGroupError::RandomFailure: return "random source failure";
    case HybridGroupError::X25519Failure: return "X25519 key exchange failed";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

HybridResult<HybridClientExchange> hybrid_client_begin() {
  auto x25519 = crypto::x25519_generate();
  if (!x25519) return std::unexpected(HybridGroupError::X25519Failure);
  crypto::SecretBytes seed(crypto::kMlKemSeedSize);
  if (!crypto::random_fill(seed.span())) return std::unexpected(HybridGroupError::RandomFailure);
  auto mlkem = crypto::mlkem_keygen_from_seed(crypto::MlKemParams::k768, seed);
  // Wiped before the result is checked, so the failure path clears the seed as well.
  seed.wipe();
  if (!mlkem) return std::unexpected(HybridGroupError::RandomFailure);

  HybridClientExchange exchange;
  exchange.key_share = std::move(mlkem->ek);
  exchange.key_share.insert(exchange.key_share.end(), x25519->public_key.begin(), x25519->public_key.end());
  exchange.mlkem_decaps_key = std::move(mlkem->dk);
  exchange.x25519_private = std::move(x25519->private_key);
  return exchange;
}

HybridResult<HybridServerResponse> hybrid_server_respond(crypto::ByteView client_share) {
  // The exact length check must precede the split: 1216 - 1184 leaves exactly 32 bytes for X25519.
  if (client_share.size() != kHybridClientShareSize) return std::unexpected(HybridGroupError::InvalidKeyShare);
  const auto encaps_key = client_share.first(kEncapsKeySize);
  const auto client_x25519 = client_share.subspan(kEncapsKeySize);

  auto server_x25519 = crypto::x25519_generate();
  if (!server_x25519) return std::unexpected(HybridGroupError::X25519Failure);

  crypto::SecretBytes message(crypto::kMlKemMessageSize);
  if (!crypto::random_fill(message.span())) return std::unexpected(HybridGroupError::RandomFailure);
  // mlkem_encaps runs the FIPS 203 modulus check on the key: a coefficient >= q is refused.
  auto encapsulated = crypto::mlkem_encaps(crypto::MlKemParams::k768, encaps_key, message);
  message.wipe();
  if (!encapsulated) return std::unexpected(HybridGroupError::InvalidKeyShare);

  auto classical = crypto::x25519(server_x25519->private_key.view(), client_x25519);
  if (!classical) return std::unexpected(HybridGroupError::X25519Failure);

  HybridServerResponse response;
  // Moves out only the ciphertext; the shared secret in the same result is still read below.
  response.key_share = std::move(encapsulated->ciphertext);
  response.key_share.insert(response.key_share.end(), server_x25519->public_key.begin(),
                            server_x25519->public_key.end());
  response.shared_secret = concat_secrets(encapsulated->shared_secret.view(), classical->view());
  return response;
}

HybridResult<crypto::SecretBytes> hybrid_client_finish(const HybridClientExchange& exchange,
                                                       crypto::ByteView server_share) {
  // Ensures that 1120 - 1088 leaves 32 bytes after the ciphertext.
  if (server_share.size() != kHybridServerShareSize) return std::unexpected(HybridGroupError::InvalidKeyShare);
  // Implicit rejection: a forged ciphertext yields an unrelated key, not an error; the
  // handshake then fails on mismatched keys inside the TLS library.
  auto mlkem_secret =
      crypto::mlkem_decaps(crypto::MlKemParams::k768, exchange.mlkem_decaps_key, server_share.first(kCiphertextSize));
  if (!mlkem_secret) return std::unexpected(HybridGroupError::InvalidKeyShare);
  auto classical = crypto::x25519(exchange.x25519_private.view(), server_share.subspan(kCiphertextSize));
  if (!classical) return std::unexpected(HybridGroupError::X25519Failure);
  return concat_secrets(mlkem_secret->view(), classical->view());
}

}  // namespace venlox::tls
