#include "venlox/crypto/hmac.hpp"

#include <cassert>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "openssl_util.hpp"

namespace venlox::crypto {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// One keyless HMAC context per digest, made once per process. Fetching the MAC and
// resolving the digest by name are the costly part of a one-shot HMAC in OpenSSL 3, so
// every call starts from a duplicate of this prototype and only sets the key.
MacCtxPtr make_prototype(const char* digest) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  MacCtxPtr ctx(EVP_MAC_CTX_new(mac));
  EVP_MAC_free(mac);  // the context holds its own reference
  if (!ctx) return nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_CTX_set_params(ctx.get(), params) != 1) return nullptr;
  return ctx;
}

const EVP_MAC_CTX* prototype(HashAlg alg) {
  static const MacCtxPtr sha256 = make_prototype("SHA256");
  static const MacCtxPtr sha384 = make_prototype("SHA384");
  static const MacCtxPtr sha512 = make_prototype("SHA512");
  switch (alg) {
    case HashAlg::Sha256: return sha256.get();
    case HashAlg::Sha384: return sha384.get();
    case HashAlg::Sha512: return sha512.get();
  }
  return nullptr;
}

}  // namespace

Bytes hmac(HashAlg alg, ByteView key, ByteView message) {
  Bytes out(hash_length(alg));
  // EVP_MAC_init does not accept a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &empty : key.data();
  const EVP_MAC_CTX* proto = prototype(alg);
  assert(proto != nullptr);
  // A context that cannot be made or fed means the library itself is broken.
  MacCtxPtr ctx(EVP_MAC_CTX_dup(proto));
  std::size_t len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx.get(), key_ptr, key.size(), nullptr) == 1 &&
                  EVP_MAC_update(ctx.get(), message.data(), message.size()) == 1 &&
                  EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1;
  assert(ok && len == out.size());
  (void)ok;
  return out;
}

bool hmac_verify(HashAlg alg, ByteView key, ByteView message, ByteView tag) {
  Bytes expected = hmac(alg, key, message);
  const bool ok = ct_equal(expected, tag);
  secure_wipe(expected.data(), expected.size());
  return ok;
}

}  // namespace venlox::crypto
