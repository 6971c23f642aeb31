#include "venlox/core/request_id.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <fstream>

#include "venlox/api/codec.hpp"

namespace venlox::core {

namespace {
// getrandom, falling back to /dev/urandom where the call is missing.
void fill_os_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = getrandom(out.data() + filled, out.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (filled == out.size()) return;
  std::ifstream urandom("/dev/urandom", std::ios::binary);
  urandom.read(reinterpret_cast<char*>(out.data() + filled), static_cast<std::streamsize>(out.size() - filled));
}
}  // namespace

std::string new_request_id() {
  std::array<std::uint8_t, 8> bytes{};
  fill_os_random(bytes);
  return api::hex_encode(bytes);
}

}  // namespace venlox::core
