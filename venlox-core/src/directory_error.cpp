/*
 * Renders a directory error as a readable message or as its kind's name with the stored values.
 * Neither switch has a default, so a compiler can warn when a new kind is not handled in both; a
 * value outside the listed kinds gives an empty string.
 */
#include "venlox/core/directory_error.hpp"

#include <fmt/core.h>

namespace venlox::core {

std::string DirectoryError::display() const {
  switch (kind_) {
    case Kind::Fetch: return "directory fetch failed: " + text_;
    case Kind::MalformedEnvelope: return "malformed envelope JSON";
    case Kind::MalformedPayload: return "malformed payload JSON";
    case Kind::BadBase64: return "bad base64 in " + text_;
    case Kind::BadPinnedKey: return "pinned directory key is not a 32-byte Ed25519 public key";
    case Kind::BadSignatureLen: return "signature is not 64 bytes";
    case Kind::BadSignature: return "bad signature";
    case Kind::UnsupportedVersion: return fmt::format("unsupported directory version {}", version_);
    // The moment of expiry already counts as expired: with both values 100 the text reads "now 100
    // >= expires_at 100".
    case Kind::Expired: return fmt::format("directory expired (now {} >= expires_at {})", now_, expires_at_);
    case Kind::EmptyRelays: return "directory lists no relays";
    case Kind::WrongType:
      // {:?} quotes and escapes the text, so control characters in a received type name cannot
      // break the message.
      return fmt::format("wrong artifact type {:?} (expected {:?} or none)", text_, "venlox-relay-directory");
  }
  return {};
}

std::string DirectoryError::debug() const {
  switch (kind_) {
    case Kind::Fetch: return fmt::format("Fetch({:?})", text_);
    case Kind::MalformedEnvelope: return "MalformedEnvelope";
    case Kind::MalformedPayload: return "MalformedPayload";
    case Kind::BadBase64: return fmt::format("BadBase64({:?})", text_);
    case Kind::BadPinnedKey: return "BadPinnedKey";
    case Kind::BadSignatureLen: return "BadSignatureLen";
    case Kind::BadSignature: return "BadSignature";
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", version_);
    // Doubled braces print as single ones: "Expired { now: 5, expires_at: 4 }".
    case Kind::Expired: return fmt::format("Expired {{ now: {}, expires_at: {} }}", now_, expires_at_);
    case Kind::EmptyRelays: return "EmptyRelays";
    case Kind::WrongType: return fmt::format("WrongType({:?})", text_);
  }
  return {};
}

}  // namespace venlox::core
