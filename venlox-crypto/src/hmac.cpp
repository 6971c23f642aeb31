#include "venlox/crypto/hmac.hpp"

#include <cassert>

#include <openssl/hmac.h>

#include "openssl_util.hpp"

namespace venlox::crypto {

Bytes hmac(HashAlg alg, ByteView key, ByteView message) {
  Bytes out(hash_length(alg));
  unsigned int len = 0;
  // HMAC() does not accept a null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  const std::uint8_t* key_ptr = key.empty() ? &empty : key.data();
  const auto* r = HMAC(detail::evp_md(alg), key_ptr, static_cast<int>(key.size()), message.data(), message.size(),
                       out.data(), &len);
  assert(r != nullptr && len == out.size());
  (void)r;
  return out;
}

bool hmac_verify(HashAlg alg, ByteView key, ByteView message, ByteView tag) {
  Bytes expected = hmac(alg, key, message);
  const bool ok = ct_equal(expected, tag);
  secure_wipe(expected.data(), expected.size());
  return ok;
}

}  // namespace venlox::crypto
