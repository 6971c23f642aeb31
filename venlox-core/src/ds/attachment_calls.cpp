/*
 * Defines the JSON shapes for presigning an attachment transfer, for the attachment format answer
 * and for claiming an attachment by content hash, and converts claim statuses to and from their
 * text. No request is sent from here: the wire_record overloads hand out the tables by type. Both
 * status conversions share one text table, so they cannot drift apart.
 */
#include "venlox/core/ds/attachment_calls.hpp"

namespace venlox::core {

namespace {
using api::field;
using api::WireField;

constexpr WireField<PresignRequest> kPresignRequestFields[] = {
    field<&PresignRequest::operation>("operation"), field<&PresignRequest::key>("key"),
    field<&PresignRequest::content_type>("content_type"), field<&PresignRequest::content_length>("content_length"),
    field<&PresignRequest::user_id>("user_id")};
constexpr api::WireRecord<PresignRequest> kPresignRequest{"struct PresignRequest", kPresignRequestFields};

constexpr WireField<R2PresignResponse> kPresignAnswerFields[] = {field<&R2PresignResponse::url>("url"),
                                                                 field<&R2PresignResponse::method>("method"),
                                                                 field<&R2PresignResponse::expires_in>("expires_in")};
constexpr api::WireRecord<R2PresignResponse> kPresignAnswer{"struct R2PresignResponse", kPresignAnswerFields};

constexpr WireField<AttachmentFormatResponse> kAttachmentFormatFields[] = {
    field<&AttachmentFormatResponse::shared>("shared")};
constexpr api::WireRecord<AttachmentFormatResponse> kAttachmentFormat{"struct AttachmentFormatResponse",
                                                                     kAttachmentFormatFields};

// A claim carries the content hash and nothing else; the answer is a single `status`.
constexpr WireField<AttachmentClaimRequest> kAttachmentClaimFields[] = {
    field<&AttachmentClaimRequest::content_hash>("content_hash")};
constexpr api::WireRecord<AttachmentClaimRequest> kAttachmentClaim{"struct AttachmentClaimRequest",
                                                                   kAttachmentClaimFields};

constexpr WireField<AttachmentClaimResponse> kAttachmentClaimAnswerFields[] = {
    field<&AttachmentClaimResponse::status>("status")};
constexpr api::WireRecord<AttachmentClaimResponse> kAttachmentClaimAnswer{"struct AttachmentClaimResponse",
                                                                         kAttachmentClaimAnswerFields};

// The position of a text is the numeric value of its AttachmentClaimStatus: "stored" is 0,
// "upload" 1, "busy" 2 and "removed" 3. Reordering either the enumerators or this table alone
// would silently change what a status means.
constexpr std::string_view kClaimStatusTexts[] = {"stored", "upload", "busy", "removed"};
}  // namespace

// Compares exactly and with case: "busy" matches at index 2 and becomes the enumerator with value
// 2, while "Busy", an empty text or an unknown word gives nullopt.
std::optional<AttachmentClaimStatus> claim_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kClaimStatusTexts); ++i) {
    if (kClaimStatusTexts[i] == text) return static_cast<AttachmentClaimStatus>(i);
  }
  return std::nullopt;
}

// The reverse lookup, by plain index without a range check. `status` must therefore hold a value
// from 0 to 3, which is the case for any value that claim_status_from_text returned.
std::string_view claim_status_text(AttachmentClaimStatus status) {
  return kClaimStatusTexts[static_cast<std::size_t>(status)];
}

const api::WireRecord<PresignRequest>& wire_record(std::type_identity<PresignRequest>) { return kPresignRequest; }
const api::WireRecord<R2PresignResponse>& wire_record(std::type_identity<R2PresignResponse>) { return kPresignAnswer; }
const api::WireRecord<AttachmentFormatResponse>& wire_record(std::type_identity<AttachmentFormatResponse>) {
  return kAttachmentFormat;
}
const api::WireRecord<AttachmentClaimRequest>& wire_record(std::type_identity<AttachmentClaimRequest>) { return kAttachmentClaim; }
const api::WireRecord<AttachmentClaimResponse>& wire_record(std::type_identity<AttachmentClaimResponse>) {
  return kAttachmentClaimAnswer;
}

}  // namespace venlox::core
