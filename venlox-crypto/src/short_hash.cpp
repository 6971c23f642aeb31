#include "venlox/crypto/short_hash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <cstdlib>
#include <memory>

namespace venlox::crypto {

static_assert(crypto_shorthash_KEYBYTES == 16 && crypto_shorthash_BYTES == 8);

ShortHashKey random_short_hash_key() {
  // randombytes_buf reads the system generator and has no failure to report, so the library's
  // start-up result (already started, or not) changes nothing here.
  [[maybe_unused]] const int started = sodium_init();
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

std::uint64_t siphash13_zero_key(std::span<const std::uint8_t> data) {
  // OpenSSL's MAC with the round counts set; the library's own default is 2-4.
  struct FreeMac {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  };
  struct FreeContext {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
  };
  static const std::unique_ptr<EVP_MAC, FreeMac> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr));
  std::unique_ptr<EVP_MAC_CTX, FreeContext> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // Without the MAC the library is broken beyond what any caller could work around.
  if (!ctx) std::abort();
  unsigned int c_rounds = 1;
  unsigned int d_rounds = 3;
  std::size_t size = 8;
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  const unsigned char key[16] = {};
  std::uint8_t out[8] = {};
  std::size_t written = 0;
  if (EVP_MAC_init(ctx.get(), key, sizeof key, params) != 1 || EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out, &written, sizeof out) != 1 || written != sizeof out) {
    std::abort();
  }
  std::uint64_t h = 0;
  for (int i = 7; i >= 0; --i) h = (h << 8) | out[i];
  return h;
}

}  // namespace venlox::crypto
