#include "log.hpp"

#include "helper_error.hpp"

#include <cerrno>
#include <unistd.h>

namespace venlox::capture_helper {

void log_text(std::string_view line) {
  // A short write is finished; a standard error that cannot be written loses the line.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string error_report(const HelperError& error) {
  std::string out = "Error: " + error.message + "\n";
  for (const auto& cause : error.causes) out += "  caused by: " + cause + "\n";
  return out;
}

}  // namespace venlox::capture_helper
