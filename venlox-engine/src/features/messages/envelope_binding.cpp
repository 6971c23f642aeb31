/*
 * Writes the fields of an envelope to one byte string and reads them back. The bytes are a fixed
 * label followed by tagged, length-prefixed texts in one fixed order, with an optional field left
 * out when it is unset. Decoding tells three cases apart: bytes without the label are no binding
 * at all (nullopt), bytes with the label that do not parse to the end are an error, and the rest
 * give a binding. Both directions must keep the same order of sections.
 */
#include "venlox/engine/messages/envelope_binding.hpp"

#include <cstdint>

#include "venlox/engine/messages/opened_payload.hpp"

namespace venlox::engine::messages {

namespace {

enum Tag : std::uint8_t {
  kConversation = 0x01,
  kId = 0x02,
  kKind = 0x03,
  kReplyTo = 0x04,
  kTarget = 0x05,
  kSentAt = 0x06,
};

// One tag byte, the length as four bytes with the lowest first, then the text: "abc" under kId
// becomes 02 03 00 00 00 61 62 63.
void put_text_section(crypto::Bytes& out, std::uint8_t tag, std::string_view text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  out.push_back(tag);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), text.begin(), text.end());
}

const std::string kUnreadable = "the sealed envelope fields do not read";

}  // namespace

crypto::Bytes encode_envelope_binding(const EnvelopeBinding& binding) {
  crypto::Bytes out(kEnvelopeBindingLabel.begin(), kEnvelopeBindingLabel.end());
  put_text_section(out, kConversation, binding.conversation_id);
  put_text_section(out, kId, binding.envelope_id);
  put_text_section(out, kKind, binding.kind);
  // An unset optional writes nothing, while an empty string still writes a five-byte header, so
  // the two stay distinct.
  if (binding.reply_to_id) put_text_section(out, kReplyTo, *binding.reply_to_id);
  if (binding.target_message_id) put_text_section(out, kTarget, *binding.target_message_id);
  put_text_section(out, kSentAt, binding.sent_at);
  return out;
}

std::expected<std::optional<EnvelopeBinding>, std::string> decode_envelope_binding(crypto::ByteView bytes) {
  const std::size_t label = kEnvelopeBindingLabel.size();
  if (bytes.size() < label || std::string_view(reinterpret_cast<const char*>(bytes.data()), label) != kEnvelopeBindingLabel)
    return std::nullopt;
  PayloadReader r(bytes.subspan(label));
  EnvelopeBinding out;
  // Each section is read only at its place in the order, so a repeated or misplaced tag
  // leaves bytes over and the whole is refused.
  auto section = [&](std::uint8_t tag, bool required) -> std::expected<std::optional<std::string>, std::string> {
    // Reads on a copy and moves r only once tag and text are both read. An absent optional section
    // thus leaves r in place: without a reply, the probe for 0x04 meets 0x05 and the next call
    // still finds it.
    PayloadReader probe = r;
    auto found = probe.byte();
    if (!found || *found != tag) {
      if (required) return std::unexpected(kUnreadable);
      return std::nullopt;
    }
    auto text = probe.text();
    if (!text) return std::unexpected(kUnreadable);
    r = probe;
    return std::move(*text);
  };
  auto conversation = section(kConversation, true);
  if (!conversation) return std::unexpected(conversation.error());
  auto id = section(kId, true);
  if (!id) return std::unexpected(id.error());
  auto kind = section(kKind, true);
  if (!kind) return std::unexpected(kind.error());
  auto reply_to = section(kReplyTo, false);
  if (!reply_to) return std::unexpected(reply_to.error());
  auto target = section(kTarget, false);
  if (!target) return std::unexpected(target.error());
  auto sent_at = section(kSentAt, true);
  if (!sent_at) return std::unexpected(sent_at.error());
  if (!r.done()) return std::unexpected(kUnreadable);
  // The double dereference goes through the expected and then the optional; a required section
  // that is missing has already returned an error, so the optional holds a value here.
  out.conversation_id = std::move(**conversation);
  out.envelope_id = std::move(**id);
  out.kind = std::move(**kind);
  out.reply_to_id = std::move(*reply_to);
  out.target_message_id = std::move(*target);
  out.sent_at = std::move(**sent_at);
  return std::optional<EnvelopeBinding>(std::move(out));
}

}  // namespace venlox::engine::messages
