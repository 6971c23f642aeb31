#pragma once
// Wall-clock seconds as the PIN record stores them.
#include <chrono>
#include <cstdint>

namespace venlox::engine {

inline std::uint64_t unix_seconds_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace venlox::engine
