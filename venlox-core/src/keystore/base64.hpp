#pragma once
// Standard base64 with "=" padding, decoded strictly (canonical padding, no stray bits).
// Private to the keystore until the project's shared codec lands.
#include <expected>
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::core::keystore::detail {

std::string base64_encode(venlox::crypto::ByteView bytes);
std::expected<venlox::crypto::SecretBytes, std::string> base64_decode(std::string_view text);

}  // namespace venlox::core::keystore::detail
