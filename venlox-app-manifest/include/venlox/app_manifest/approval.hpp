#pragma once
// The approvals an admin signs for an App in a group: a production approval pins one build, a
// development approval names the developer's key. Their payload is the canonical JSON of the
// record; the signed text carries those exact bytes, and a reader refuses a payload that is
// not its own re-serialisation.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "venlox/crypto/bytes.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/app_manifest/manifest.hpp"

namespace venlox::app_manifest {

inline constexpr std::string_view kAppApprovalLabel = "venlox-app-approval-v1";
inline constexpr std::string_view kDevApprovalLabel = "venlox-app-dev-approval-v1";

// Members in the order of the payload's (sorted) keys.
struct AppApproval {
  std::string app_hash;
  std::string approver_device_id;
  std::string approver_user_id;
  bool auto_update = false;
  std::string bot_user_id;
  AdminGrants grants;
  std::string group_id;
  std::string installation_id;
  std::int64_t issued_at = 0;  // Unix seconds
  std::string manifest_hash;   // 64 hexadecimal digits
  std::int64_t seq = 0;
  std::optional<std::string> source;
  std::uint32_t v = 1;
  friend bool operator==(const AppApproval&, const AppApproval&) = default;
};

struct DevApproval {
  std::string approver_device_id;
  std::string approver_user_id;
  std::string bot_user_id;
  std::string developer_key;
  AdminGrants grants;
  std::string group_id;
  std::string installation_id;
  std::int64_t issued_at = 0;
  std::string manifest_hash;
  std::int64_t seq = 0;
  std::uint32_t v = 1;
  friend bool operator==(const DevApproval&, const DevApproval&) = default;
};

enum class ApprovalKind : std::uint8_t { development, production };

struct Approval {
  std::variant<AppApproval, DevApproval> record;
  ApprovalKind kind() const {
    return std::holds_alternative<DevApproval>(record) ? ApprovalKind::development : ApprovalKind::production;
  }
  friend bool operator==(const Approval&, const Approval&) = default;
};

// The fields both kinds have, borrowed from the approval.
struct ApprovalCommon {
  const std::string& installation_id;
  const std::string& bot_user_id;
  const std::string& group_id;
  const std::string& manifest_hash;
  const AdminGrants& grants;
  const std::string& approver_user_id;
  const std::string& approver_device_id;
  std::int64_t issued_at;
  std::int64_t seq;
  std::uint32_t v;
};
ApprovalCommon approval_common_fields(const Approval& approval);

struct SignedRecord {
  std::string payload;    // base64 of the payload bytes
  std::string signature;  // base64 of the signature
  friend bool operator==(const SignedRecord&, const SignedRecord&) = default;
};

const api::WireRecord<AppApproval>& wire_record(std::type_identity<AppApproval>);
const api::WireRecord<DevApproval>& wire_record(std::type_identity<DevApproval>);
const api::WireRecord<SignedRecord>& wire_record(std::type_identity<SignedRecord>);

struct DecodedApproval {
  Approval approval;
  crypto::Bytes payload;    // exactly as signed
  crypto::Bytes signature;  // not yet verified
};

// Why a signed text did not decode. `wrong_kind` (the payload is no approval of the expected
// kind) has no text of its own: its caller says it in its own words.
enum class ApprovalDecodeFailure : std::uint8_t {
  not_base64,
  not_json,
  payload_not_base64,
  signature_not_base64,
  wrong_kind,
  not_canonical,
};
std::optional<std::string_view> approval_decode_failure_text(ApprovalDecodeFailure failure);

std::string_view approval_label(ApprovalKind kind);
// The canonical payload bytes (every key present, `source` as null when absent).
std::string approval_payload(const Approval& approval);
// label, one zero byte, payload: what is signed and verified.
crypto::Bytes approval_signed_message(std::string_view label, crypto::ByteView payload);
// base64 of {"payload":…,"signature":…} over the ML-DSA-44 signature of the signed message.
std::string write_signed_record(std::string_view label, crypto::ByteView payload,
                                const crypto::mldsa::SigningKey& signing_key);
std::string sign_approval(const Approval& approval, const crypto::mldsa::SigningKey& signing_key);
// Decodes the text form without verifying the signature.
std::expected<DecodedApproval, ApprovalDecodeFailure> decode_signed_approval(ApprovalKind expected,
                                                                            std::string_view text);

}  // namespace venlox::app_manifest
