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

// The refusals the revocation list and the directory share; each error type names them as
// its own and gives some of them its own text.
namespace signed_document_failure {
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
struct NotConfigured {};
}  // namespace signed_document_failure

#define VENLOX_SIGNED_DOCUMENT_FAILURES                                   \
  using MalformedEnvelope = signed_document_failure::MalformedEnvelope;   \
  using MalformedPayload = signed_document_failure::MalformedPayload;     \
  using BadBase64 = signed_document_failure::BadBase64;                   \
  using BadPinnedKey = signed_document_failure::BadPinnedKey;             \
  using BadSignatureLen = signed_document_failure::BadSignatureLen;       \
  using BadSignature = signed_document_failure::BadSignature;             \
  using UnsupportedVersion = signed_document_failure::UnsupportedVersion; \
  using WrongType = signed_document_failure::WrongType;                   \
  using Expired = signed_document_failure::Expired;                       \
  using NotConfigured = signed_document_failure::NotConfigured

class RevocationError final : public core::BoxedError {
 public:
  VENLOX_SIGNED_DOCUMENT_FAILURES;
  struct RolledBack {
    std::uint64_t seq = 0;
    std::uint64_t floor = 0;
  };
  struct Unenforceable {
    std::string reason;
  };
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
  VENLOX_SIGNED_DOCUMENT_FAILURES;
  struct NoRelays {};
  struct RolledBack {
    std::int64_t issued_at = 0;
    std::int64_t held = 0;
  };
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

#undef VENLOX_SIGNED_DOCUMENT_FAILURES

}  // namespace venlox::relay
