#pragma once
// What the revocation list and the directory share after the envelope: its failures seen
// the way both documents report them, and the payload read as JSON text.
#include <string_view>

#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/envelope.hpp"

namespace venlox::relay {

// Both documents report a bad ML-DSA-44 pin as a bad pin and every ML-DSA-44 signature
// problem as a bad signature, so a caller's texts do not depend on which key refused.
enum class SignedDocumentFailure : std::uint8_t {
  MalformedEnvelope,
  BadBase64,
  BadPinnedKey,
  BadSignatureLen,
  BadSignature,
};

inline SignedDocumentFailure signed_document_failure(const EnvelopeError& error) {
  using K = EnvelopeError::Kind;
  switch (error.kind) {
    case K::MalformedEnvelope: return SignedDocumentFailure::MalformedEnvelope;
    case K::BadBase64: return SignedDocumentFailure::BadBase64;
    case K::BadPinnedKey:
    case K::BadPinnedMldsaKey: return SignedDocumentFailure::BadPinnedKey;
    case K::BadSignatureLen: return SignedDocumentFailure::BadSignatureLen;
    case K::BadSignature:
    case K::MissingMldsaSignature:
    case K::BadMldsaSignature: return SignedDocumentFailure::BadSignature;
  }
  return SignedDocumentFailure::BadSignature;
}

inline std::string_view bytes_as_text(crypto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace venlox::relay
