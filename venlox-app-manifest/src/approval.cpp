// Approval records: their canonical payload, signing, and decoding with the canonical check.
#include "venlox/app_manifest/approval.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/app_manifest/app_hash.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "declared_records.hpp"

namespace venlox::app_manifest {
namespace {

using namespace declared;

constexpr WireField<AppApproval> kAppApprovalFields[] = {
    field<&AppApproval::app_hash>("app_hash"),
    field<&AppApproval::approver_device_id>("approver_device_id"),
    field<&AppApproval::approver_user_id>("approver_user_id"),
    field<&AppApproval::auto_update>("auto_update"),
    field<&AppApproval::bot_user_id>("bot_user_id"),
    field<&AppApproval::grants>("grants"),
    field<&AppApproval::group_id>("group_id"),
    field<&AppApproval::installation_id>("installation_id"),
    field<&AppApproval::issued_at>("issued_at"),
    field<&AppApproval::manifest_hash>("manifest_hash"),
    field<&AppApproval::seq>("seq"),
    field<&AppApproval::source>("source"),
    field<&AppApproval::v>("v"),
};
// Refusing unknown keys also keeps the two kinds apart: a development payload carries
// `developer_key`, which this table lacks, so it cannot be read as an AppApproval.
constexpr WireRecord<AppApproval> kAppApproval{"struct AppApproval", kAppApprovalFields, WireForms::object_or_array,
                                               UnknownKeys::refuse};

constexpr WireField<DevApproval> kDevApprovalFields[] = {
    field<&DevApproval::approver_device_id>("approver_device_id"),
    field<&DevApproval::approver_user_id>("approver_user_id"),
    field<&DevApproval::bot_user_id>("bot_user_id"),
    field<&DevApproval::developer_key>("developer_key"),
    field<&DevApproval::grants>("grants"),
    field<&DevApproval::group_id>("group_id"),
    field<&DevApproval::installation_id>("installation_id"),
    field<&DevApproval::issued_at>("issued_at"),
    field<&DevApproval::manifest_hash>("manifest_hash"),
    field<&DevApproval::seq>("seq"),
    field<&DevApproval::v>("v"),
};
// The reverse holds here: `app_hash`, `auto_update` and `source` are not in this table, so an
// AppApproval payload that carries them is refused.
constexpr WireRecord<DevApproval> kDevApproval{"struct DevApproval", kDevApprovalFields, WireForms::object_or_array,
                                               UnknownKeys::refuse};

// Both fields hold base64 text. The label that was signed along with the payload is not part of
// the record.
constexpr WireField<SignedRecord> kSignedRecordFields[] = {field<&SignedRecord::payload>("payload"),
                                                           field<&SignedRecord::signature>("signature")};
constexpr WireRecord<SignedRecord> kSignedRecord{"struct SignedRecord", kSignedRecordFields,
                                                 WireForms::object_or_array, UnknownKeys::refuse};

// A view of the same bytes without a copy, so the bytes must outlive it.
std::string_view as_text(crypto::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// For results that the records' own types rule out. It does not return, so callers may dereference
// the result right after their check.
[[noreturn]] void program_fault(std::string_view what) {
  fmt::print(stderr, "{}\n", what);
  std::abort();
}

// Any failure to read the payload becomes wrong_kind, whether it is malformed JSON or a key that
// does not belong. not_json therefore speaks only of the outer record.
template <class R>
std::expected<Approval, ApprovalDecodeFailure> read_approval(std::string_view payload) {
  auto record = api::read_wire_text<R>(payload);
  if (!record) return std::unexpected(ApprovalDecodeFailure::wrong_kind);
  return Approval{std::move(*record)};
}

}  // namespace

const WireRecord<AppApproval>& wire_record(std::type_identity<AppApproval>) { return kAppApproval; }
const WireRecord<DevApproval>& wire_record(std::type_identity<DevApproval>) { return kDevApproval; }
const WireRecord<SignedRecord>& wire_record(std::type_identity<SignedRecord>) { return kSignedRecord; }

ApprovalCommon approval_common_fields(const Approval& approval) {
  return std::visit(
      [](const auto& r) {
        // The initialisation is by position, so this order must match the declaration of
        // ApprovalCommon. Both record types must have all of these fields, or the visit does not
        // compile.
        return ApprovalCommon{r.installation_id,  r.bot_user_id,        r.group_id,  r.manifest_hash, r.grants,
                              r.approver_user_id, r.approver_device_id, r.issued_at, r.seq,           r.v};
      },
      approval.record);
}

std::optional<std::string_view> approval_decode_failure_text(ApprovalDecodeFailure failure) {
  switch (failure) {
    case ApprovalDecodeFailure::not_base64: return "approval is not base64";
    case ApprovalDecodeFailure::not_json: return "approval is not JSON";
    case ApprovalDecodeFailure::payload_not_base64: return "payload is not base64";
    case ApprovalDecodeFailure::signature_not_base64: return "signature is not base64";
    case ApprovalDecodeFailure::not_canonical: return "payload is not canonical";
    // wrong_kind has no fixed text, so a caller must be ready for none and word this case itself.
    case ApprovalDecodeFailure::wrong_kind: return std::nullopt;
  }
  return std::nullopt;
}

// The label becomes part of the signed bytes, so a signature has to be checked with the label of
// the same kind it was made with.
std::string_view approval_label(ApprovalKind kind) {
  return kind == ApprovalKind::development ? kDevApprovalLabel : kAppApprovalLabel;
}

// Gives one record one byte form, because canonical_json sorts the keys and adds no spacing.
// Signing uses these bytes, and decode_signed_approval compares against them, so a change in how a
// field is written makes payloads signed earlier fail as not_canonical.
std::string approval_payload(const Approval& approval) {
  const api::ordered_json object = std::visit([](const auto& r) { return api::to_wire_json(r); }, approval.record);
  auto payload = canonical_json(object);
  // A float is the only thing canonical_json refuses, so a failure here means that a record type
  // has gained a floating field.
  if (!payload) program_fault("an approval holds no floats");
  return std::move(*payload);
}

crypto::Bytes approval_signed_message(std::string_view label, crypto::ByteView payload) {
  crypto::Bytes message;
  message.reserve(label.size() + 1 + payload.size());
  message.insert(message.end(), label.begin(), label.end());
  // The zero byte marks where the label ends. Without it label "ab" with payload "c" and label "a"
  // with payload "bc" would both give "abc", and one signature would fit both.
  message.push_back(0);
  message.insert(message.end(), payload.begin(), payload.end());
  return message;
}

// The signature is made over label, zero byte and payload, while the record carries only payload
// and signature. Base64 is applied twice: to each of the two fields, then to the whole JSON text.
std::string write_signed_record(std::string_view label, crypto::ByteView payload,
                                const crypto::mldsa::SigningKey& signing_key) {
  const crypto::Bytes signature = crypto::mldsa_sign(signing_key, approval_signed_message(label, payload));
  const auto json = api::to_json_text(api::to_wire_json(SignedRecord{api::base64_encode(payload), api::base64_encode(signature)}));
  if (!json) program_fault("a SignedRecord always serializes");
  return api::base64_encode(crypto::as_bytes(*json));
}

std::string sign_approval(const Approval& approval, const crypto::mldsa::SigningKey& signing_key) {
  const std::string payload = approval_payload(approval);
  return write_signed_record(approval_label(approval.kind()), crypto::as_bytes(payload), signing_key);
}

// Undoes write_signed_record layer by layer, and the first layer that fails decides the error. The
// signature is only decoded here, not checked against a key.
std::expected<DecodedApproval, ApprovalDecodeFailure> decode_signed_approval(ApprovalKind expected,
                                                                            std::string_view text) {
  const auto outer = api::base64_decode(text);
  if (!outer) return std::unexpected(ApprovalDecodeFailure::not_base64);
  const auto record = api::read_wire_text<SignedRecord>(as_text(*outer));
  if (!record) return std::unexpected(ApprovalDecodeFailure::not_json);
  auto payload = api::base64_decode(record->payload);
  if (!payload) return std::unexpected(ApprovalDecodeFailure::payload_not_base64);
  auto signature = api::base64_decode(record->signature);
  if (!signature) return std::unexpected(ApprovalDecodeFailure::signature_not_base64);
  // The kind comes from the caller and not from the text, so a record of the other kind is refused
  // rather than recognised.
  auto approval = expected == ApprovalKind::development ? read_approval<DevApproval>(as_text(*payload))
                                                        : read_approval<AppApproval>(as_text(*payload));
  if (!approval) return std::unexpected(approval.error());
  // Writes the record again and compares bytes. A payload with a space after a colon, or with `v`
  // ahead of `seq`, reads well but differs from the rewritten text and is refused, so an accepted
  // record has exactly one payload.
  if (approval_payload(*approval) != as_text(*payload)) return std::unexpected(ApprovalDecodeFailure::not_canonical);
  // The payload is handed back as bytes, so that the signed message can be rebuilt from exactly
  // what was received.
  return DecodedApproval{std::move(*approval), crypto::Bytes(payload->begin(), payload->end()),
                         crypto::Bytes(signature->begin(), signature->end())};
}

}  // namespace venlox::app_manifest
