#pragma once
// SipHash-2-4 under random keys, for hash sets keyed by bytes that peers choose: without the
// keys a peer cannot steer many entries into one bucket and make every insert a long search.
#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <string_view>

#include "grovekit/codec.hpp"
#include "venlox/crypto/random.hpp"

namespace grovekit {

using HashKeys = std::array<std::uint64_t, 2>;

// The system's random device stands in if the secure source fails, which still keeps the
// keys unknown to peers.
inline HashKeys fresh_hash_keys() {
  HashKeys k{};
  std::array<std::uint8_t, 16> raw{};
  if (!venlox::crypto::random_fill(raw)) {
    std::random_device device;
    for (auto& b : raw) b = static_cast<std::uint8_t>(device());
  }
  std::memcpy(k.data(), raw.data(), raw.size());
  return k;
}

inline std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4 over a byte stream that the caller feeds field by field.
class SipHasher {
 public:
  explicit SipHasher(const HashKeys& k)
      : v0_(k[0] ^ 0x736f6d6570736575ULL), v1_(k[1] ^ 0x646f72616e646f6dULL), v2_(k[0] ^ 0x6c7967656e657261ULL),
        v3_(k[1] ^ 0x7465646279746573ULL) {}

  void write(const std::uint8_t* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= std::uint64_t{data[i]} << (8 * (length_ % 8));
      if (++length_ % 8 == 0) {
        compress(tail_);
        tail_ = 0;
      }
    }
  }
  // Each field is prefixed with its length so that ("ab","c") and ("a","bc") differ.
  void field(std::string_view s) {
    write_u64(s.size());
    write(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  }
  void write_u64(std::uint64_t x) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(x >> (8 * i));
    write(b, 8);
  }

  std::uint64_t finish() {
    compress(tail_ | (std::uint64_t{length_ & 0xff} << 56));
    v2_ ^= 0xff;
    for (int i = 0; i < 4; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void round() {
    v0_ += v1_; v1_ = sip_rotl(v1_, 13); v1_ ^= v0_; v0_ = sip_rotl(v0_, 32);
    v2_ += v3_; v3_ = sip_rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = sip_rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = sip_rotl(v1_, 17); v1_ ^= v2_; v2_ = sip_rotl(v2_, 32);
  }
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    round();
    v0_ ^= m;
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  std::uint64_t length_ = 0;
};

// Byte strings hashed under keys drawn when the set that holds the hasher is made.
struct KeyedBytesHash {
  HashKeys keys = fresh_hash_keys();
  std::size_t operator()(const Bytes& b) const noexcept {
    SipHasher h(keys);
    h.write(b.data(), b.size());
    return static_cast<std::size_t>(h.finish());
  }
};

}  // namespace grovekit
