#include "venlox/core/ds/attachment_calls.hpp"

namespace venlox::core {

namespace {
using api::field;
using api::WireField;

constexpr WireField<PresignRequest> kPresignFields[] = {
    field<&PresignRequest::operation>("operation"), field<&PresignRequest::key>("key"),
    field<&PresignRequest::content_type>("content_type"), field<&PresignRequest::content_length>("content_length"),
    field<&PresignRequest::user_id>("user_id")};
constexpr api::WireRecord<PresignRequest> kPresign{"struct PresignRequest", kPresignFields};

constexpr WireField<R2PresignResponse> kPresignAnswerFields[] = {field<&R2PresignResponse::url>("url"),
                                                                 field<&R2PresignResponse::method>("method"),
                                                                 field<&R2PresignResponse::expires_in>("expires_in")};
constexpr api::WireRecord<R2PresignResponse> kPresignAnswer{"struct R2PresignResponse", kPresignAnswerFields};

constexpr WireField<AttachmentFormatResponse> kFormatFields[] = {field<&AttachmentFormatResponse::shared>("shared")};
constexpr api::WireRecord<AttachmentFormatResponse> kFormat{"struct AttachmentFormatResponse", kFormatFields};

constexpr WireField<AttachmentClaimRequest> kClaimFields[] = {
    field<&AttachmentClaimRequest::content_hash>("content_hash")};
constexpr api::WireRecord<AttachmentClaimRequest> kClaim{"struct AttachmentClaimRequest", kClaimFields};

constexpr WireField<AttachmentClaimResponse> kClaimAnswerFields[] = {
    field<&AttachmentClaimResponse::status>("status")};
constexpr api::WireRecord<AttachmentClaimResponse> kClaimAnswer{"struct AttachmentClaimResponse", kClaimAnswerFields};

constexpr std::string_view kClaimStatusTexts[] = {"stored", "upload", "busy", "removed"};
}  // namespace

std::optional<AttachmentClaimStatus> claim_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kClaimStatusTexts); ++i) {
    if (kClaimStatusTexts[i] == text) return static_cast<AttachmentClaimStatus>(i);
  }
  return std::nullopt;
}

std::string_view claim_status_text(AttachmentClaimStatus status) {
  return kClaimStatusTexts[static_cast<std::size_t>(status)];
}

const api::WireRecord<PresignRequest>& wire_record(std::type_identity<PresignRequest>) { return kPresign; }
const api::WireRecord<R2PresignResponse>& wire_record(std::type_identity<R2PresignResponse>) { return kPresignAnswer; }
const api::WireRecord<AttachmentFormatResponse>& wire_record(std::type_identity<AttachmentFormatResponse>) {
  return kFormat;
}
const api::WireRecord<AttachmentClaimRequest>& wire_record(std::type_identity<AttachmentClaimRequest>) { return kClaim; }
const api::WireRecord<AttachmentClaimResponse>& wire_record(std::type_identity<AttachmentClaimResponse>) {
  return kClaimAnswer;
}

}  // namespace venlox::core
