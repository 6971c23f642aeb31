#include "venlox/core/version.hpp"

namespace venlox::core {

std::string_view core_version() { return VENLOX_VERSION; }

std::string_view build_os() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace venlox::core
