#pragma once
// Which code the lattice schemes (ML-KEM, ML-DSA) run: the portable C++ that every x86-64
// (and every other) processor can execute, or the AVX2 code beside it. Nothing is assumed
// at build time: the AVX2 code is compiled for that instruction set alone and chosen once,
// on first use, when the processor has it. (Within it, some parts have a second form taken
// where the processor has AVX-512 F, VL and BW too: the four-way Keccak compiled with
// AVX-512VL's rotate and three-input logic, an eight-way Keccak on 512-bit words, and
// ML-KEM's and ML-DSA's transforms and coefficient-wise steps on 512-bit words; and X25519
// multiplications asked for many at once run eight at a time with AVX-512 IFMA.) Both
// paths give the same bytes for every input; the portable one is the reference the tests
// compare the other against.
//
// VENLOX_CRYPTO_NO_AVX512=1 in the environment keeps the AVX2 path off its AVX-512 forms, as
// on a processor without AVX-512 (the tests run the schemes so as well).
// VENLOX_CRYPTO_PORTABLE=1 in the environment keeps a process on the portable path, and
// force_portable_path() switches at run time (tests and benchmarks; not while another
// thread is inside the primitives).
#include <span>
#include <string_view>

namespace venlox::crypto {

enum class VectorPath { Portable, Avx2 };

// True when the processor (and the operating system) can run the AVX2 code.
bool avx2_available();

// The path the lattice schemes take now.
VectorPath vector_path();

// Forces the portable path (true) or goes back to the best available one (false).
void force_portable_path(bool portable);

// The paths this processor can run, portable first.
std::span<const VectorPath> available_vector_paths();

std::string_view vector_path_name(VectorPath path);

}  // namespace venlox::crypto
