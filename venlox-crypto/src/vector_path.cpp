#include "venlox/crypto/vector_path.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include "vector_path_state.hpp"

namespace venlox::crypto {
namespace {

bool detect_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // BMI2 comes with every AVX2 processor but is asked for as well, since the code uses it.
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
#else
  return false;
#endif
}

bool switched_on(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

bool portable_requested() { return switched_on("VENLOX_CRYPTO_PORTABLE"); }

}  // namespace

// Asked for on first use, so that callers running before this file's initialisation (a
// benchmark registering its arguments, say) get the right answer too.
bool avx2_available() {
  static const bool available = detect_avx2();
  return available;
}

namespace detail {
std::atomic<bool> g_use_avx2{avx2_available() && !portable_requested()};

bool detect_avx512() {
#if defined(__x86_64__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && !switched_on("VENLOX_CRYPTO_NO_AVX512");
#else
  return false;
#endif
}
}  // namespace detail

VectorPath vector_path() { return detail::use_avx2() ? VectorPath::Avx2 : VectorPath::Portable; }

void force_portable_path(bool portable) {
  detail::g_use_avx2.store(avx2_available() && !portable, std::memory_order_relaxed);
}

std::span<const VectorPath> available_vector_paths() {
  static constexpr std::array<VectorPath, 2> kBoth = {VectorPath::Portable, VectorPath::Avx2};
  return std::span(kBoth.data(), avx2_available() ? 2 : 1);
}

std::string_view vector_path_name(VectorPath path) {
  return path == VectorPath::Avx2 ? "avx2" : "portable";
}

}  // namespace venlox::crypto
