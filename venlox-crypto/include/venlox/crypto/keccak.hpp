#pragma once
// Keccak-f[1600] and the FIPS 202 sponges (SHA3-256/512, SHAKE128/256) with
// incremental absorb and squeeze. The lattice schemes call these many times per
// operation on small inputs, so they run here rather than through OpenSSL's EVP
// layer, whose per-call set-up would dominate (and which cannot squeeze twice in 3.0).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace venlox::crypto {

void keccak_f1600(std::array<std::uint64_t, 25>& state);

// A sponge with rate `rate` bytes and domain byte `domain` (0x06 SHA3, 0x1F SHAKE).
// Absorb any number of times, then squeeze any number of times. The state is wiped
// on destruction since it may hold secret input.
class KeccakSponge {
 public:
  KeccakSponge(std::size_t rate, std::uint8_t domain) : rate_(rate), domain_(domain) { state_.fill(0); }
  ~KeccakSponge();
  KeccakSponge(const KeccakSponge&) = default;
  KeccakSponge& operator=(const KeccakSponge&) = default;

  void absorb(std::span<const std::uint8_t> data);
  void squeeze(std::span<std::uint8_t> out);
  // Squeezes whole blocks straight from the permutation (out.size() a multiple of rate).
  void squeeze_blocks(std::span<std::uint8_t> out);
  std::size_t rate() const { return rate_; }
  void reset();

 private:
  void finalize();

  std::array<std::uint64_t, 25> state_;
  std::size_t rate_;
  std::size_t pos_ = 0;  // bytes absorbed into / squeezed from the current block
  std::uint8_t domain_;
  bool squeezing_ = false;
};

struct Shake128 : KeccakSponge {
  static constexpr std::size_t kRate = 168;
  Shake128() : KeccakSponge(kRate, 0x1F) {}
};
struct Shake256 : KeccakSponge {
  static constexpr std::size_t kRate = 136;
  Shake256() : KeccakSponge(kRate, 0x1F) {}
};
struct Sha3_256 : KeccakSponge {
  Sha3_256() : KeccakSponge(136, 0x06) {}
  std::array<std::uint8_t, 32> finish() {
    std::array<std::uint8_t, 32> out;
    squeeze(out);
    return out;
  }
};
struct Sha3_512 : KeccakSponge {
  Sha3_512() : KeccakSponge(72, 0x06) {}
  std::array<std::uint8_t, 64> finish() {
    std::array<std::uint8_t, 64> out;
    squeeze(out);
    return out;
  }
};

// One-shot helpers.
void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);
std::array<std::uint8_t, 32> sha3_256(std::span<const std::uint8_t> in);
std::array<std::uint8_t, 64> sha3_512(std::span<const std::uint8_t> in);

}  // namespace venlox::crypto
