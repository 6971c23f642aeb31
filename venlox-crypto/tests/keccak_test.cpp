// Keccak sponges checked against OpenSSL's independent SHA-3/SHAKE, over a table of
// lengths that straddle the block boundaries, absorbed and squeezed in pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <vector>

#include "venlox/crypto/keccak.hpp"

using namespace venlox::crypto;

namespace {

// Only the XOF branch takes its output length from the buffer. The other writes the digest's full
// size whatever `out_len` says, so callers must pass at least that: 32 for SHA3-256, 64 for
// SHA3-512.
std::vector<std::uint8_t> openssl_digest(const EVP_MD* md, const std::vector<std::uint8_t>& in, std::size_t out_len,
                                         bool xof) {
  std::vector<std::uint8_t> out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, in.data(), in.size());
  if (xof) {
    EVP_DigestFinalXOF(ctx, out.data(), out.size());
  } else {
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// The values run 7, 38, 69 and repeat only after 256 bytes, longer than any block used here, so
// swapped or misplaced blocks change the digest.
std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return v;
}

}  // namespace

TEST(Keccak, MatchesOpenSslAcrossBlockBoundaries) {
  // The rates are 72 bytes for SHA3-512, 136 for SHA3-256 and SHAKE256, and 168 for SHAKE128. Each
  // is tried one below, exact and one above.
  for (std::size_t len : {0u, 1u, 71u, 72u, 73u, 135u, 136u, 137u, 167u, 168u, 169u, 500u, 1000u}) {
    const auto in = pattern(len);
    // Absorb in two uneven pieces to exercise the partial-block path.
    const std::size_t split = len / 3;
    auto absorb_split = [&](KeccakSponge& s) {
      s.absorb(std::span(in).first(split));
      s.absorb(std::span(in).subspan(split));
    };
    {
      Sha3_256 h;
      absorb_split(h);
      auto d = h.finish();
      EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), openssl_digest(EVP_sha3_256(), in, 32, false)) << len;
    }
    {
      Sha3_512 h;
      absorb_split(h);
      auto d = h.finish();
      EXPECT_EQ(std::vector<std::uint8_t>(d.begin(), d.end()), openssl_digest(EVP_sha3_512(), in, 64, false)) << len;
    }
    // 169 is squeezed as 84 and 85 bytes, so the second call crosses a block boundary, and 1 makes
    // the first call empty.
    for (std::size_t out_len : {1u, 32u, 168u, 169u, 600u}) {
      Shake128 x;
      absorb_split(x);
      std::vector<std::uint8_t> out(out_len);
      // Squeeze in two pieces as the lattice samplers do.
      x.squeeze(std::span(out).first(out_len / 2));
      x.squeeze(std::span(out).subspan(out_len / 2));
      EXPECT_EQ(out, openssl_digest(EVP_shake128(), in, out_len, true)) << len << "/" << out_len;

      std::vector<std::uint8_t> out256(out_len);
      shake256(in, out256);
      EXPECT_EQ(out256, openssl_digest(EVP_shake256(), in, out_len, true)) << len << "/" << out_len;
    }
  }
}
