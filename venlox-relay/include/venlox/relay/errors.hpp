#pragma once
// The error types the relay code reports: the failure of one relay link, and the failures
// of checking the signed revocation list and the signed relay directory. Both travel as boxed errors inside
// CoreError::Other, so callers can recognise them by type; `debug()` is the form written
// to the diagnostics log.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "venlox/core/error.hpp"

namespace venlox::relay {

// The relay's stated reason for refusing a connection.
enum class RejectReason : std::uint8_t {
  NotAllowed,
  Unauthorized,
  DialFailed,
  BadRequest,
  RateLimited,
  ExtendFailed,
  AnchorRequired,
  Internal,
};
std::string_view reject_reason_name(RejectReason reason);

class RelayLinkError final : public core::BoxedError {
 public:
  struct Io {
    std::error_code error;
  };
  struct BadVersion {
    std::uint8_t version = 0;
  };
  struct BadMessageType {
    std::uint8_t message_type = 0;
  };
  struct Malformed {
    std::string what;
  };
  struct Rejected {
    RejectReason reason = RejectReason::Internal;
  };
  using Kind = std::variant<Io, BadVersion, BadMessageType, Malformed, Rejected>;

  explicit RelayLinkError(Kind kind) : kind_(std::move(kind)) {}
  const Kind& kind() const { return kind_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
};

class RevocationError final : public core::BoxedError {
 public:
  struct MalformedEnvelope {};
  struct MalformedPayload {};
  struct BadBase64 {
    std::string field;
  };
  struct BadPinnedKey {};
  struct BadSignatureLen {};
  struct BadSignature {};
  struct UnsupportedVersion {
    std::uint32_t version = 0;
  };
  struct WrongType {
    std::string found;
  };
  struct Expired {
    std::int64_t now = 0;
    std::int64_t expires_at = 0;
  };
  struct RolledBack {
    std::uint64_t seq = 0;
    std::uint64_t floor = 0;
  };
  struct Unenforceable {
    std::string reason;
  };
  struct NotConfigured {};
  using Kind = std::variant<MalformedEnvelope, MalformedPayload, BadBase64, BadPinnedKey, BadSignatureLen,
                            BadSignature, UnsupportedVersion, WrongType, Expired, RolledBack, Unenforceable,
                            NotConfigured>;

  explicit RevocationError(Kind kind) : kind_(std::move(kind)) {}
  const Kind& kind() const { return kind_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
};

// The relay library's own reading of the signed directory (the core has another).
class DirectoryError final : public core::BoxedError {
 public:
  struct MalformedEnvelope {};
  struct MalformedPayload {};
  struct BadBase64 {
    std::string field;
  };
  struct BadPinnedKey {};
  struct BadSignatureLen {};
  struct BadSignature {};
  struct UnsupportedVersion {
    std::uint32_t version = 0;
  };
  struct WrongType {
    std::string found;
  };
  struct Expired {
    std::int64_t now = 0;
    std::int64_t expires_at = 0;
  };
  struct NoRelays {};
  struct RolledBack {
    std::int64_t issued_at = 0;
    std::int64_t held = 0;
  };
  struct NotConfigured {};
  using Kind = std::variant<MalformedEnvelope, MalformedPayload, BadBase64, BadPinnedKey, BadSignatureLen,
                            BadSignature, UnsupportedVersion, WrongType, Expired, NoRelays, RolledBack,
                            NotConfigured>;

  explicit DirectoryError(Kind kind) : kind_(std::move(kind)) {}
  const Kind& kind() const { return kind_; }

  std::string display() const override;
  std::string debug() const override;

 private:
  Kind kind_;
};

}  // namespace venlox::relay
