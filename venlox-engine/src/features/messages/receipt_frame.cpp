/*
 * Writes and reads receipt frames: a tag byte, a kind byte, a length-prefixed time, a count and
 * that many length-prefixed message ids, then zero padding. Integers are little-endian, as
 * PayloadReader expects them.
 */
#include "venlox/engine/messages/receipt_frame.hpp"

#include "venlox/engine/messages/framed_plaintext.hpp"
#include "venlox/engine/messages/opened_payload.hpp"

namespace venlox::engine::messages {

namespace {

void put_u32(crypto::Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_text(crypto::Bytes& out, std::string_view text) {
  put_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

}  // namespace

crypto::Bytes write_receipt_frame(const ReceiptFrame& frame) {
  crypto::Bytes out;
  out.push_back(kReceiptTag);
  // Kinds other than "read" are written as 0 and come back as "delivered".
  out.push_back(frame.kind == "read" ? 1 : 0);
  put_text(out, frame.at);
  put_u32(out, static_cast<std::uint32_t>(frame.message_ids.size()));
  for (const auto& id : frame.message_ids) put_text(out, id);
  out.resize(padded_length(out.size()), 0);
  return out;
}

std::optional<ReceiptFrame> read_receipt_frame(crypto::ByteView plaintext) {
  PayloadReader r(plaintext);
  auto tag = r.byte();
  if (!tag || *tag != kReceiptTag) return std::nullopt;
  auto kind = r.byte();
  if (!kind || *kind > 1) return std::nullopt;
  ReceiptFrame frame;
  frame.kind = *kind == 0 ? "delivered" : "read";
  auto at = r.text();
  if (!at) return std::nullopt;
  frame.at = std::move(*at);
  auto count = r.u32();
  if (!count) return std::nullopt;
  // The count comes from the message, so the reservation is capped. A huge count with few ids ends
  // at the first id that does not read, and the whole frame is refused.
  frame.message_ids.reserve(std::min<std::size_t>(*count, kReceiptIdsReserved));
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto id = r.text();
    if (!id) return std::nullopt;
    frame.message_ids.push_back(std::move(*id));
  }
  return frame;
}

}  // namespace venlox::engine::messages
