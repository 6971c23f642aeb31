#pragma once
// Four Keccak-f[1600] sponges run side by side with AVX2, for the lattice schemes' many
// independent XOF calls (matrix entries, noise polynomials). Internal to the library; the
// functions may only be called when detail::use_avx2() holds.
#include <array>
#include <cstddef>
#include <cstdint>

namespace venlox::crypto::detail {

// Lane i of state s is lanes[i][s]: one 256-bit word holds lane i of all four states.
struct KeccakX4 {
  alignas(32) std::uint64_t lanes[25][4];
  KeccakX4() = default;
  KeccakX4(const KeccakX4&) = delete;
  KeccakX4& operator=(const KeccakX4&) = delete;
  ~KeccakX4();  // wipes: the inputs may be secret
};

void keccak_x4_permute(KeccakX4& st);

// Starts the four sponges on four inputs of the same length and pads them with `domain`
// (0x1F for SHAKE). The last permutation is left to the first squeeze.
void keccak_x4_absorb(KeccakX4& st, std::size_t rate, std::uint8_t domain,
                      const std::array<const std::uint8_t*, 4>& in, std::size_t len);

// Squeezes `blocks` whole blocks of `rate` bytes from each sponge into out[s].
void keccak_x4_squeeze_blocks(KeccakX4& st, std::size_t rate, const std::array<std::uint8_t*, 4>& out,
                              std::size_t blocks);

}  // namespace venlox::crypto::detail
