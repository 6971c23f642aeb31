#pragma once
// The choice between the portable and the AVX2 code, read on every dispatch. Internal to
// the library.
#include <atomic>

namespace venlox::crypto::detail {

extern std::atomic<bool> g_use_avx2;

// One relaxed load: the flag only changes when a test or benchmark switches paths.
inline bool use_avx2() { return g_use_avx2.load(std::memory_order_relaxed); }

// Whether the AVX2 code may take its AVX-512 compilations (F, VL and BW; asked once). The
// compiler's check covers the operating system's side too (it must save the AVX-512 state);
// under valgrind, which does not emulate AVX-512, the answer is no.
bool detect_avx512();
// Inline, as every dispatch of the small steps asks it: the first call detects, the others
// read the answer.
inline bool avx512_usable() {
  static const bool usable = detect_avx512();
  return usable;
}

}  // namespace venlox::crypto::detail
