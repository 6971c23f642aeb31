// X25519 and Ed25519 through OpenSSL's raw-key EVP interface.
#include <algorithm>

#include <openssl/err.h>

#include "openssl_util.hpp"
#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/x25519.hpp"

namespace venlox::crypto {
namespace {

detail::PkeyPtr raw_private(int type, ByteView key) {
  return detail::PkeyPtr(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
}
detail::PkeyPtr raw_public(int type, ByteView key) {
  return detail::PkeyPtr(EVP_PKEY_new_raw_public_key(type, nullptr, key.data(), key.size()));
}

Result<std::array<std::uint8_t, 32>> public_of(int type, ByteView private_key) {
  if (private_key.size() != 32) return std::unexpected(CryptoError::InvalidLength);
  auto key = raw_private(type, private_key);
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    return std::unexpected(CryptoError::CryptoLibraryError);
  return pub;
}

}  // namespace

Result<X25519PublicKey> x25519_public_key(ByteView private_key) { return public_of(EVP_PKEY_X25519, private_key); }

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
  auto own = raw_private(EVP_PKEY_X25519, private_key);
  auto peer = raw_public(EVP_PKEY_X25519, peer_public_key);
  if (!own || !peer) return std::unexpected(CryptoError::CryptoLibraryError);
  detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return std::unexpected(CryptoError::CryptoLibraryError);
  // OpenSSL refuses to set a peer whose result would be all zeros (RFC 7748 §6.1 check).
  if (EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(CryptoError::InvalidPublicKey);
  }
  SecretArray<kX25519KeyLength> shared;
  std::size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size())
    return std::unexpected(CryptoError::InvalidPublicKey);
  return shared;
}

Result<Ed25519PublicKey> ed25519_public_key(ByteView seed) { return public_of(EVP_PKEY_ED25519, seed); }

Result<Ed25519KeyPair> ed25519_generate() {
  Ed25519KeyPair pair;
  if (auto r = random_fill(pair.seed.span()); !r) return std::unexpected(r.error());
  auto pub = ed25519_public_key(pair.seed);
  if (!pub) return std::unexpected(pub.error());
  pair.public_key = *pub;
  return pair;
}

Result<Ed25519Signature> ed25519_sign(ByteView seed, ByteView message) {
  if (seed.size() != kEd25519SeedLength) return std::unexpected(CryptoError::InvalidLength);
  auto key = raw_private(EVP_PKEY_ED25519, seed);
  detail::MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return std::unexpected(CryptoError::SigningError);
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    return std::unexpected(CryptoError::SigningError);
  return sig;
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
