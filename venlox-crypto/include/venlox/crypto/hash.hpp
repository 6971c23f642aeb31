#pragma once
// SHA-2 digests (one-shot and incremental). The SHA-3 family lives in keccak.hpp.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "venlox/crypto/bytes.hpp"

namespace venlox::crypto {

// The hash functions behind HMAC, HKDF and the HPKE key schedule.
enum class HashAlg : std::uint8_t { Sha256, Sha384, Sha512 };

constexpr std::size_t hash_length(HashAlg alg) {
  switch (alg) {
    case HashAlg::Sha256: return 32;
    case HashAlg::Sha384: return 48;
    case HashAlg::Sha512: return 64;
  }
  return 0;
}

// The digest of `data`.
Bytes hash(HashAlg alg, ByteView data);

// A digest fed in pieces. finish() may be called once; the object is then spent until
// restart().
class Hasher {
 public:
  explicit Hasher(HashAlg alg);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(ByteView data);
  Bytes finish();
  // Starts a new digest of the same kind, so that a long chain of digests reuses one state.
  void restart();
  HashAlg alg() const { return alg_; }

 private:
  struct State;
  HashAlg alg_;
  std::unique_ptr<State> state_;
};

}  // namespace venlox::crypto
