#pragma once
// Small conversions many of the engine's tests share.
#include <cstdint>
#include <string>
#include <string_view>

#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::testing {

// A text's bytes, as a message body or a group id.
inline crypto::Bytes bytes_of(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

// One device of one user, as the delivery service names it.
inline core::DevicePair device_pair(std::string user, std::string device) {
  return {.user_id = std::move(user), .device_id = std::move(device)};
}

// A ULID whose time part is `millis` and whose random part is `serial` in base 32.
inline std::string test_ulid(std::uint64_t millis, std::uint64_t serial) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::string out(26, '0');
  for (int i = 9; i >= 0; --i, millis >>= 5) out[i] = kAlphabet[millis & 31];
  for (int i = 25; i >= 10; --i, serial >>= 5) out[i] = kAlphabet[serial & 31];
  return out;
}
inline constexpr std::uint64_t kIngestT0 = 1'760'000'000'000;

}  // namespace venlox::engine::testing
