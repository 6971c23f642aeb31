/*
 * Agrees a shared secret through two independent exchanges, ML-KEM-768 and X25519, and joins the
 * results. The receiver publishes both public keys derived from one stored secret; the sender
 * encapsulates to them and returns the KEM ciphertext with an ephemeral X25519 key, and
 * decapsulation repeats both halves from the stored secret. Both directions end in the same join,
 * so the two sides get equal bytes.
 */
#include "venlox/crypto/hybrid_kem.hpp"

#include <algorithm>

#include "venlox/crypto/mlkem.hpp"

namespace venlox::crypto {

namespace {

constexpr std::size_t kX25519Part = 32;

// The stored secret is the X25519 private key in bytes 0 to 31, then the ML-KEM seed from byte 32.
// Neither slice checks its bounds, so callers compare the size with kHybridSecretLength first.
ByteView x25519_part(ByteView secret) { return secret.first(kX25519Part); }
ByteView mlkem_seed_part(ByteView secret) { return secret.subspan(kX25519Part, kMlKemSeedSize); }

// The 64-byte hybrid secret in its fixed order.
SecretBytes join_secrets(ByteView mlkem_secret, ByteView x25519_secret) {
  // The copies trust their input lengths: a longer ML-KEM part would run into the X25519 half,
  // which starts at kMlKemSharedSecretSize.
  SecretBytes out(kHybridSharedSecretLength);
  std::copy(mlkem_secret.begin(), mlkem_secret.end(), out.data());
  std::copy(x25519_secret.begin(), x25519_secret.end(), out.data() + kMlKemSharedSecretSize);
  return out;
}

// The X25519 agreement's own refusals, in this error's terms.
TransferCryptoError agreement_error(CryptoError e) {
  return e == CryptoError::InvalidPublicKey ? TransferCryptoError::NonContributory : TransferCryptoError::Length;
}

}  // namespace

std::string_view fmt_transfer_crypto_error(TransferCryptoError e) {
  switch (e) {
    case TransferCryptoError::Length: return "bad key or ciphertext length";
    case TransferCryptoError::Key: return "invalid public key";
    case TransferCryptoError::NonContributory: return "non-contributory key agreement";
    case TransferCryptoError::Signature: return "signature does not verify";
    case TransferCryptoError::Open: return "chunk does not open";
    case TransferCryptoError::Version: return "unknown sealed-chunk version";
  }
  return "invalid public key";
}

TransferResult<HybridPublicKeys> hybrid_keys_from_secret(ByteView secret) {
  if (secret.size() != kHybridSecretLength) return std::unexpected(TransferCryptoError::Length);
  auto x25519_pub = x25519_public_key(x25519_part(secret));
  auto pair = mlkem_keygen_from_seed(MlKemParams::k768, mlkem_seed_part(secret));
  if (!x25519_pub || !pair) return std::unexpected(TransferCryptoError::Length);
  return HybridPublicKeys{.x25519_pub = *x25519_pub, .encaps_key = std::move(pair->ek)};
}

TransferResult<HybridEncapsulation> hybrid_encapsulate(ByteView peer_x25519_pub, ByteView peer_encaps_key) {
  // With both lengths settled here, a later refusal by mlkem_encaps can be reported as Key.
  if (peer_x25519_pub.size() != kX25519KeyLength || peer_encaps_key.size() != kHybridEncapsKeyLength) {
    return std::unexpected(TransferCryptoError::Length);
  }
  auto kem = mlkem_encaps(MlKemParams::k768, peer_encaps_key);
  if (!kem) return std::unexpected(TransferCryptoError::Key);
  // A new pair for each call; only its public half leaves the function.
  auto ephemeral = x25519_generate();
  if (!ephemeral) return std::unexpected(TransferCryptoError::Key);
  auto dh = x25519(ephemeral->private_key.view(), peer_x25519_pub);
  if (!dh) return std::unexpected(agreement_error(dh.error()));
  return HybridEncapsulation{.shared_secret = join_secrets(kem->shared_secret.view(), dh->view()),
                             .ephemeral_pub = ephemeral->public_key,
                             .ciphertext = std::move(kem->ciphertext)};
}

TransferResult<SecretBytes> hybrid_decapsulate(ByteView secret, ByteView peer_x25519_pub, ByteView ciphertext) {
  if (secret.size() != kHybridSecretLength || peer_x25519_pub.size() != kX25519KeyLength ||
      ciphertext.size() != kHybridCiphertextLength) {
    return std::unexpected(TransferCryptoError::Length);
  }
  // ML-KEM rejects implicitly: an altered ciphertext of the right length gives a different secret,
  // not an error, so success here does not prove that both sides agree.
  auto kem_secret = mlkem_decaps_from_seed(MlKemParams::k768, mlkem_seed_part(secret), ciphertext);
  if (!kem_secret) return std::unexpected(TransferCryptoError::Length);
  auto dh = x25519(x25519_part(secret), peer_x25519_pub);
  if (!dh) return std::unexpected(agreement_error(dh.error()));
  return join_secrets(kem_secret->view(), dh->view());
}

}  // namespace venlox::crypto
