/*
 * Fills a caller's buffer or a new container from OpenSSL's generator; both allocating forms go
 * through random_fill and return only the error when it fails.
 */
#include "venlox/crypto/random.hpp"

#include <climits>

#include <openssl/rand.h>

namespace venlox::crypto {

Result<void> random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes counts in int, so larger requests go out in pieces of at most INT_MAX bytes.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1)
      return std::unexpected(CryptoError::InsufficientRandomness);
    done += chunk;
  }
  return {};
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  if (auto r = random_fill(out); !r) return std::unexpected(r.error());
  return out;
}

Result<SecretBytes> random_secret(std::size_t n) {
  SecretBytes out(n);
  if (auto r = random_fill(out.span()); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace venlox::crypto
