#pragma once
// Small conversions many of the engine's tests share.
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

}  // namespace venlox::engine::testing
