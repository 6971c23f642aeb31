#pragma once
// The process's resident set as /proc tells it, for benchmarks that report how much memory
// an operation took at its peak.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace venlox::bench {

// A "VmRSS:" or "VmHWM:" line of /proc/self/status, in bytes (0 when absent).
inline std::int64_t status_bytes(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) {
      std::istringstream rest(line.substr(field.size() + 1));
      std::int64_t kib = 0;
      rest >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Starts the peak ("VmHWM:") anew from the current resident set.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace venlox::bench
