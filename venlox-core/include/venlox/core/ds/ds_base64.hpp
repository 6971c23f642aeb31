#pragma once
// Keys and blobs that service records carry as standard base64.
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core {

// The decoded bytes, or "<field>: invalid base64 from DS: <error>".
CoreResult<crypto::Bytes> decode_ds_base64(std::string_view field, std::string_view text);

}  // namespace venlox::core
