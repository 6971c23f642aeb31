/*
 * Each error is a kind plus the few details that kind carries, built through a named factory
 * because the constructor is private; kind() lets a caller branch without parsing the display
 * text.
 */
#pragma once
// Errors of reading and checking the signed relay directory; boxed into CoreError::Other.
#include <cstdint>
#include <string>

#include "venlox/core/error.hpp"

namespace venlox::core {

class DirectoryError final : public BoxedError {
 public:
  enum class Kind : std::uint8_t {
    Fetch,
    MalformedEnvelope,
    MalformedPayload,
    BadBase64,
    BadPinnedKey,
    BadSignatureLen,
    BadSignature,
    UnsupportedVersion,
    Expired,
    EmptyRelays,
    WrongType,
  };

  static DirectoryError fetch(std::string text) { return DirectoryError(Kind::Fetch, std::move(text)); }
  static DirectoryError malformed_envelope() { return DirectoryError(Kind::MalformedEnvelope); }
  static DirectoryError malformed_payload() { return DirectoryError(Kind::MalformedPayload); }
  static DirectoryError bad_base64(std::string field) { return DirectoryError(Kind::BadBase64, std::move(field)); }
  static DirectoryError bad_pinned_key() { return DirectoryError(Kind::BadPinnedKey); }
  static DirectoryError bad_signature_len() { return DirectoryError(Kind::BadSignatureLen); }
  static DirectoryError bad_signature() { return DirectoryError(Kind::BadSignature); }
  // The constructor takes only a kind and a text, so numeric details are filled in afterwards.
  static DirectoryError unsupported_version(std::uint32_t version) {
    DirectoryError e(Kind::UnsupportedVersion);
    e.version_ = version;
    return e;
  }
  // Both parameters have the same type, so swapped arguments would compile unnoticed: expired(200,
  // 100) records now 200 and expiry 100.
  static DirectoryError expired(std::int64_t now, std::int64_t expires_at) {
    DirectoryError e(Kind::Expired);
    e.now_ = now;
    e.expires_at_ = expires_at;
    return e;
  }
  static DirectoryError empty_relays() { return DirectoryError(Kind::EmptyRelays); }
  static DirectoryError wrong_type(std::string found) { return DirectoryError(Kind::WrongType, std::move(found)); }

  Kind kind() const { return kind_; }
  std::string display() const override;
  std::string debug() const override;

 private:
  explicit DirectoryError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  // Its meaning follows kind_: the failure text for Fetch, the field name for BadBase64, the type
  // found for WrongType, and empty for the other kinds.
  std::string text_;
  // Set only for UnsupportedVersion; since unsupported_version(0) also stores 0, check kind_
  // rather than the value.
  std::uint32_t version_ = 0;
  std::int64_t now_ = 0;
  std::int64_t expires_at_ = 0;
};

}  // namespace venlox::core
