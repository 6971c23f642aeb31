#pragma once
// What the revocation list and the directory share after the envelope: its failures seen
// the way both documents report them, and the payload read as JSON text.
#include <string_view>

#include "venlox/crypto/bytes.hpp"
#include "venlox/relay/envelope.hpp"

namespace venlox::relay {

// Both documents report a bad ML-DSA-44 pin as a bad pin and every ML-DSA-44 signature
// problem as a bad signature, so a caller's texts do not depend on which key refused.
template <class Error>
Error document_error_of(const EnvelopeError& error) {
  using K = EnvelopeError::Kind;
  switch (error.kind) {
    case K::MalformedEnvelope: return Error(typename Error::MalformedEnvelope{});
    case K::BadBase64: return Error(typename Error::BadBase64{error.field});
    case K::BadPinnedKey:
    case K::BadPinnedMldsaKey: return Error(typename Error::BadPinnedKey{});
    case K::BadSignatureLen: return Error(typename Error::BadSignatureLen{});
    case K::BadSignature:
    case K::MissingMldsaSignature:
    case K::BadMldsaSignature: break;
  }
  return Error(typename Error::BadSignature{});
}

inline std::string_view bytes_as_text(crypto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace venlox::relay
