// X25519 and Ed25519 signing through libsodium's direct operations on the raw keys;
// Ed25519 verification through OpenSSL's raw-key EVP interface (its strict checks).
//
// Importing a raw private key into OpenSSL computes the matching public key on every
// import, so an agreement or a signature through EVP pays for two scalar
// multiplications; libsodium takes the scalar (or the parsed signing key) as it is.
#include <algorithm>

#include <openssl/err.h>
#include <sodium.h>

#include "openssl_util.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::crypto {
namespace {

static_assert(crypto_sign_ed25519_SECRETKEYBYTES == kEd25519SeedLength + kEd25519PublicKeyLength);
static_assert(crypto_sign_ed25519_BYTES == kEd25519SignatureLength);

bool sodium_ready() {
  static const int status = sodium_init();  // 0 first time, 1 if already done, -1 on failure
  return status >= 0;
}

detail::PkeyPtr raw_public(int type, ByteView key) {
  return detail::PkeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

}  // namespace

Result<X25519PublicKey> x25519_public_key(ByteView private_key) {
  if (private_key.size() != kX25519KeyLength) return std::unexpected(CryptoError::InvalidLength);
  if (!sodium_ready()) return std::unexpected(CryptoError::CryptoLibraryError);
  X25519PublicKey pub{};
  // The base point has large order and the scalar is clamped, so this cannot give zero.
  if (crypto_scalarmult_curve25519_base(pub.data(), private_key.data()) != 0)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return pub;
}

Result<X25519KeyPair> x25519_generate() {
  X25519KeyPair pair;
  if (auto r = random_fill(pair.private_key.span()); !r) return std::unexpected(r.error());
  auto pub = x25519_public_key(pair.private_key);
  if (!pub) return std::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<SecretArray<kX25519KeyLength>> x25519(ByteView private_key, ByteView peer_public_key) {
  if (private_key.size() != kX25519KeyLength || peer_public_key.size() != kX25519KeyLength)
    return std::unexpected(CryptoError::InvalidLength);
  if (!sodium_ready()) return std::unexpected(CryptoError::CryptoLibraryError);
  SecretArray<kX25519KeyLength> shared;
  // libsodium answers -1 exactly when the result is all zeros (a low-order peer key).
  if (crypto_scalarmult_curve25519(shared.data(), private_key.data(), peer_public_key.data()) != 0)
    return std::unexpected(CryptoError::InvalidPublicKey);
  return shared;
}

Result<Ed25519SigningKey> Ed25519SigningKey::from_seed(ByteView seed) {
  if (seed.size() != kEd25519SeedLength) return std::unexpected(CryptoError::InvalidLength);
  if (!sodium_ready()) return std::unexpected(CryptoError::CryptoLibraryError);
  Ed25519SigningKey key;
  Ed25519PublicKey pub{};
  if (crypto_sign_ed25519_seed_keypair(pub.data(), key.key_.data(), seed.data()) != 0)
    return std::unexpected(CryptoError::CryptoLibraryError);
  return key;
}

Ed25519PublicKey Ed25519SigningKey::public_key() const {
  Ed25519PublicKey pub{};
  std::copy_n(key_.data() + kEd25519SeedLength, pub.size(), pub.begin());
  return pub;
}

Ed25519Signature Ed25519SigningKey::sign(ByteView message) const {
  Ed25519Signature sig{};
  // Cannot fail for a key made by from_seed.
  crypto_sign_ed25519_detached(sig.data(), nullptr, message.data(), message.size(), key_.data());
  return sig;
}

Result<Ed25519PublicKey> ed25519_public_key(ByteView seed) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::unexpected(key.error());
  return key->public_key();
}

Result<Ed25519KeyPair> ed25519_generate() {
  Ed25519KeyPair pair;
  if (auto r = random_fill(pair.seed.span()); !r) return std::unexpected(r.error());
  auto pub = ed25519_public_key(pair.seed);
  if (!pub) return std::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message) {
  auto key = Ed25519SigningKey::from_seed(seed);
  if (!key) return std::unexpected(key.error() == CryptoError::InvalidLength ? key.error() : CryptoError::SigningError);
  return key->sign(message);
}

Result<void> ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyLength) return std::unexpected(CryptoError::InvalidPublicKey);
  if (signature.size() != kEd25519SignatureLength) return std::unexpected(CryptoError::InvalidSignature);
  auto key = raw_public(EVP_PKEY_ED25519, public_key);
  if (!key) return std::unexpected(CryptoError::InvalidPublicKey);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return std::unexpected(CryptoError::CryptoLibraryError);
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    ERR_clear_error();
    return std::unexpected(CryptoError::InvalidSignature);
  }
  return {};
}

}  // namespace venlox::crypto
