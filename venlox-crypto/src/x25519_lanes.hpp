#pragma once
// Eight X25519 Montgomery ladders run side by side, one in each 64-bit lane of the AVX-512
// registers, their field products taken by the 52-bit multiply-add instructions (IFMA).
// Internal to the library: x25519_each() and x25519_public_keys() (curve25519.cpp) decide when
// to use it and turn its limbs into bytes.
#include <array>
#include <cstdint>

namespace venlox::crypto::detail {

inline constexpr std::size_t kX25519Lanes = 8;

// A field element mod 2^255 - 19 in five 51-bit limbs, least significant first.
using X25519Limbs = std::array<std::uint64_t, 5>;
// A clamped scalar in four 64-bit words, least significant first.
using X25519Scalar = std::array<std::uint64_t, 4>;

// Whether the processor and the operating system offer the instructions the lanes need
// (AVX-512 F, DQ and IFMA); no under valgrind, which does not emulate them, and no when
// VENLOX_CRYPTO_NO_AVX512 is set.
bool x25519_lanes_usable();

// out[i] = the u-coordinate of scalars[i] times the point u[i], its limbs carried but not
// reduced below p. The time taken depends on nothing but the count of lanes, which is fixed.
void x25519_ladder_lanes(const std::array<X25519Scalar, kX25519Lanes>& scalars,
                         const std::array<X25519Limbs, kX25519Lanes>& u, std::array<X25519Limbs, kX25519Lanes>& out);

}  // namespace venlox::crypto::detail
