#pragma once
// The envelope fields a sender vouches for. The delivery service carries an envelope's
// conversation, id, kind, reply and edit targets and sent time beside the sealed bytes;
// the sender also seals them as the MLS message's authenticated data, so a receiver can
// tell whether the copy it was served is the one the sender wrote.
//
// Authenticated data of a sealed message (all lengths 32-bit little-endian):
//
//   "venlox-envelope-v1"                      18 bytes, the label
//   then sections of one tag byte, a length and that many bytes of UTF-8, in this order:
//   0x01 conversation_id      always
//   0x02 id                   always (the envelope id; a chat message's id)
//   0x03 kind                 always ("message" or "edit")
//   0x04 reply_to_id          only when the envelope replies to a message
//   0x05 target_message_id    only when the envelope names a target (an edit)
//   0x06 sent_at              always, the RFC 3339 text the envelope is posted with
//   and nothing after the last section.
//
// A message sealed before this form existed carries no authenticated data.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::messages {

inline constexpr std::string_view kEnvelopeBindingLabel = "venlox-envelope-v1";

struct EnvelopeBinding {
  std::string conversation_id;
  std::string envelope_id;
  std::string kind;
  std::optional<std::string> reply_to_id;
  std::optional<std::string> target_message_id;
  std::string sent_at;
  friend bool operator==(const EnvelopeBinding&, const EnvelopeBinding&) = default;
};

crypto::Bytes encode_envelope_binding(const EnvelopeBinding& binding);

// None for bytes that are not this form's (empty, or without its label: a message of an
// older sender, or of a newer form this version cannot read). Bytes that start with the
// label but do not read whole are an error ("the sealed envelope fields do not read").
std::expected<std::optional<EnvelopeBinding>, std::string> decode_envelope_binding(crypto::ByteView bytes);

}  // namespace venlox::engine::messages
