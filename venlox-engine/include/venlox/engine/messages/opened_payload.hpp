#pragma once
// What an opened envelope carries, told by its first byte: receipts (0xF8), a redaction of
// one message (0xF6, the id as a text), an identity claim of the chat bridge (0xFB, at most
// 2,048 bytes) or, for anything else and for any of those that does not read whole, an
// ordinary chat message. Texts are a 32-bit little-endian length and UTF-8 bytes.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "venlox/crypto/bytes.hpp"
#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/receipt_frame.hpp"

namespace venlox::engine::messages {

inline constexpr std::uint8_t kRedactionTag = 0xF6;
inline constexpr std::uint8_t kBridgeClaimTag = 0xFB;
inline constexpr std::size_t kBridgeClaimMaxBytes = 2048;

// A bounds-checked reader of the payload encodings.
class PayloadReader {
 public:
  explicit PayloadReader(crypto::ByteView bytes) : bytes_(bytes) {}
  std::optional<std::uint8_t> byte();
  std::optional<std::uint32_t> u32();
  std::optional<crypto::Bytes> bytes(std::size_t n);
  // A length and that many bytes of valid UTF-8.
  std::optional<std::string> text();
  // Whether every byte was read.
  bool done() const { return at_ == bytes_.size(); }

 private:
  crypto::ByteView bytes_;
  std::size_t at_ = 0;
};

struct RedactionPayload {
  std::string target_id;
};
struct BridgeClaimPayload {
  crypto::Bytes record;
};
using OpenedPayload = std::variant<FramedMessage, ReceiptFrame, RedactionPayload, BridgeClaimPayload>;

OpenedPayload read_opened_payload(crypto::ByteView plaintext);

// Redaction plaintext for `target_id`, padded like any sealed plaintext.
crypto::Bytes write_redaction_payload(std::string_view target_id);

}  // namespace venlox::engine::messages
