#pragma once
// Values the history-transfer tests share: a transfer key, a receiver's key-agreement secret
// and a request's bytes, and the conversions between bytes and text.
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::history_transfer::test_values {

inline const crypto::Bytes kKey(32, 7);
inline const crypto::Bytes kKemSk(96, 3);
inline const crypto::Bytes kReq = {'{', '}'};

inline std::string text_of(const crypto::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
inline crypto::Bytes bytes_of(std::string_view text) { return crypto::Bytes(text.begin(), text.end()); }

}  // namespace venlox::engine::history_transfer::test_values
