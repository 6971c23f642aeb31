/*
 * Computes SHA-2 digests through OpenSSL's EVP interface, either in one call with hash() or piece
 * by piece with a Hasher. The constructor starts the digest, update() feeds it and finish() closes
 * it, after which restart() must run before more data goes in. Both routes take their digest
 * object from the cache in evp_md() and size their output with hash_length().
 */
#include "venlox/crypto/hash.hpp"

#include <cassert>

#include "openssl_util.hpp"

namespace venlox::crypto {

namespace detail {

const EVP_MD* evp_md(HashAlg alg) {
  // Fetching is costly in OpenSSL 3; the fetched objects live for the whole process.
  static const EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static const EVP_MD* const sha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static const EVP_MD* const sha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  switch (alg) {
    case HashAlg::Sha256: return sha256;
    case HashAlg::Sha384: return sha384;
    case HashAlg::Sha512: return sha512;
  }
  return nullptr;
}

}  // namespace detail

struct Hasher::State {
  detail::MdCtxPtr ctx{EVP_MD_CTX_new()};
};

Hasher::Hasher(HashAlg alg) : alg_(alg), state_(std::make_unique<State>()) {
  // A digest that cannot start means the library itself is broken.
  const int ok = state_->ctx && EVP_DigestInit_ex(state_->ctx.get(), detail::evp_md(alg), nullptr);
  assert(ok == 1);
  (void)ok;
}
Hasher::~Hasher() = default;
// A move hands over state_, so the moved-from Hasher holds a null pointer and may only be
// destroyed or assigned to.
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(ByteView data) {
  const int ok = EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size());
  assert(ok == 1);
  (void)ok;
}

Bytes Hasher::finish() {
  Bytes out(hash_length(alg_));
  unsigned int len = 0;
  // Finalizing leaves the context allocated, which lets restart() begin a new digest without
  // another EVP_MD_CTX_new().
  const int ok = EVP_DigestFinal_ex(state_->ctx.get(), out.data(), &len);
  assert(ok == 1 && len == out.size());
  (void)ok;
  return out;
}

void Hasher::restart() {
  const int ok = EVP_DigestInit_ex(state_->ctx.get(), detail::evp_md(alg_), nullptr);
  assert(ok == 1);
  (void)ok;
}

Bytes hash(HashAlg alg, ByteView data) {
  Bytes out(hash_length(alg));
  unsigned int len = 0;
  const int ok = EVP_Digest(data.data(), data.size(), out.data(), &len, detail::evp_md(alg), nullptr);
  assert(ok == 1 && len == out.size());
  (void)ok;
  return out;
}

}  // namespace venlox::crypto
