#pragma once
// The signed wrapper around the operator's relay directory and revocation list: a payload,
// its Ed25519 signature and, when the pinned key has an ML-DSA-44 part, an ML-DSA-44
// signature as well. Verifying one is a pure function of the bytes and the pinned key text.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "venlox/crypto/bytes.hpp"

namespace venlox::relay {

// The label and zero byte in front of the payload in what the ML-DSA-44 key signs.
inline constexpr std::string_view kEnvelopeMldsaLabel = "venlox-relay-envelope-mldsa44-v1";
// What splits a pinned key text into its Ed25519 and ML-DSA-44 parts.
inline constexpr std::string_view kPinnedMldsaMarker = "+mldsa44:";

// Why an envelope was refused, in the order the checks run.
struct EnvelopeError {
  enum class Kind : std::uint8_t {
    MalformedEnvelope,
    BadBase64,
    BadPinnedKey,
    BadPinnedMldsaKey,
    BadSignatureLen,
    BadSignature,
    MissingMldsaSignature,
    BadMldsaSignature,
  };
  Kind kind = Kind::MalformedEnvelope;
  // BadBase64: "payload_b64", "signature_b64", "pinned key", "pinned ML-DSA-44 key" or
  // "mldsa_signature_b64".
  std::string field;
  friend bool operator==(const EnvelopeError&, const EnvelopeError&) = default;
};

// The ML-DSA-44 message of a payload: the label, 0x00, the payload.
crypto::Bytes mldsa_envelope_message(crypto::ByteView payload);

// The payload bytes of an envelope signed by the pinned key, or why not.
std::expected<crypto::Bytes, EnvelopeError> verify_envelope(std::string_view envelope,
                                                            std::string_view pinned_key_text);

}  // namespace venlox::relay
