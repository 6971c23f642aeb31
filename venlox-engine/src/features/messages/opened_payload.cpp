/*
 * Decodes an opened message by its first byte into a receipt, a redaction or a bridge claim, and
 * hands what matches none of these to the framed reader. PayloadReader walks the bytes with one
 * cursor and checks the remaining length before it reads.
 */
#include "venlox/engine/messages/opened_payload.hpp"

#include "venlox/text/utf8.hpp"

namespace venlox::engine::messages {


std::optional<std::uint8_t> PayloadReader::byte() {
  if (at_ >= bytes_.size()) return std::nullopt;
  return bytes_[at_++];
}

std::optional<std::uint32_t> PayloadReader::u32() {
  // The cursor does not pass the end, so the subtraction cannot wrap. Bytes are little-endian: 2C
  // 01 00 00 reads as 300.
  if (bytes_.size() - at_ < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
  at_ += 4;
  return v;
}

std::optional<crypto::Bytes> PayloadReader::bytes(std::size_t n) {
  if (bytes_.size() - at_ < n) return std::nullopt;
  crypto::Bytes out(bytes_.begin() + at_, bytes_.begin() + at_ + n);
  at_ += n;
  return out;
}

// A failure after the length leaves the cursor moved, so callers give up on the reader.
std::optional<std::string> PayloadReader::text() {
  auto n = u32();
  if (!n) return std::nullopt;
  auto raw = bytes(*n);
  if (!raw) return std::nullopt;
  std::string out(raw->begin(), raw->end());
  if (!text::is_valid_utf8(out)) return std::nullopt;
  return out;
}

OpenedPayload read_opened_payload(crypto::ByteView plaintext) {
  // A tagged payload that does not parse falls through to the framed reader.
  if (!plaintext.empty()) {
    if (plaintext[0] == kReceiptTag) {
      if (auto frame = read_receipt_frame(plaintext)) return std::move(*frame);
    } else if (plaintext[0] == kRedactionTag) {
      PayloadReader r(plaintext);
      (void)r.byte();
      if (auto target = r.text()) return RedactionPayload{std::move(*target)};
    } else if (plaintext[0] == kBridgeClaimTag) {
      PayloadReader r(plaintext);
      (void)r.byte();
      auto n = r.u32();
      if (n && *n <= kBridgeClaimMaxBytes) {
        if (auto record = r.bytes(*n)) return BridgeClaimPayload{std::move(*record)};
      }
    }
  }
  return read_framed_plaintext(plaintext);
}

crypto::Bytes write_redaction_payload(std::string_view target_id) {
  crypto::Bytes out{kRedactionTag};
  const auto n = static_cast<std::uint32_t>(target_id.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), target_id.begin(), target_id.end());
  // Zero padding follows the id; the reader stops at the stated length and ignores it.
  out.resize(padded_length(out.size()), 0);
  return out;
}

}  // namespace venlox::engine::messages
