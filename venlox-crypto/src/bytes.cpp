#include "venlox/crypto/bytes.hpp"

#include <openssl/crypto.h>
#include <string.h>

namespace venlox::crypto {

// glibc's explicit_bzero is the library's own memset behind a barrier the compiler may not
// remove, so large wipes (the lattice schemes' secret vectors) run at memset speed.
void secure_wipe(void* data, std::size_t size) {
#if defined(__GLIBC__)
  if (data != nullptr && size != 0) explicit_bzero(data, size);
#else
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
#endif
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace venlox::crypto
