#include "venlox/crypto/short_hash.hpp"

#include <sodium.h>

namespace venlox::crypto {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

ShortHashKey random_short_hash_key() {
  // randombytes_buf reads the system generator and has no failure to report.
  (void)sodium_init();
  ShortHashKey key{};
  randombytes_buf(key.data(), key.size());
  return key;
}

std::uint64_t short_hash(const ShortHashKey& key, std::span<const std::uint8_t> data) {
  std::uint8_t out[crypto_shorthash_BYTES];
  crypto_shorthash(out, data.data(), data.size(), key.data());
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
  return h;
}

}  // namespace venlox::crypto
