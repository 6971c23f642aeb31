#pragma once
// The plaintext of a receipt envelope: 0xF8, a kind byte (0 delivered, 1 read), the `at`
// text and the acknowledged message ids, each text a 32-bit little-endian length and its
// UTF-8 bytes, padded with zeros like a chat message's plaintext.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::messages {

inline constexpr std::uint8_t kReceiptTag = 0xF8;
// A reader reserves room for at most this many ids whatever the count claims.
inline constexpr std::size_t kReceiptIdsReserved = 1024;

struct ReceiptFrame {
  std::string kind;  // "delivered" or "read"
  std::string at;
  std::vector<std::string> message_ids;
  friend bool operator==(const ReceiptFrame&, const ReceiptFrame&) = default;
};

crypto::Bytes write_receipt_frame(const ReceiptFrame& frame);
// None when the bytes are not a whole receipt frame (another tag, a kind above 1, a short
// read or text that is not UTF-8); trailing padding is ignored.
std::optional<ReceiptFrame> read_receipt_frame(crypto::ByteView plaintext);

}  // namespace venlox::engine::messages
