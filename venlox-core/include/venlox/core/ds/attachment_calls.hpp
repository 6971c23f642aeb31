#pragma once
// The delivery service's calls around an object upload: presigning an object-store address,
// the deployment's attachment format, and the claim of a content-addressed object. Their
// records are read and written by these declarations on both sides.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/api/wire_record.hpp"

namespace venlox::core {

inline constexpr std::string_view kR2PresignPath = "/v1/r2/presign";
inline constexpr std::string_view kAttachmentFormatPath = "/v1/attachments/format";
inline constexpr std::string_view kAttachmentClaimPath = "/v1/attachments/claim";

// "operation" is "put", "get" or "delete"; "content_type" is always null; "content_length"
// is the exact byte count of a PUT and null otherwise.
struct PresignRequest {
  std::string operation;
  std::string key;
  std::optional<std::string> content_type;
  std::optional<std::uint64_t> content_length;
  std::string user_id;
  friend bool operator==(const PresignRequest&, const PresignRequest&) = default;
};

// `method` and `expires_in` are carried, not acted on: the transfer uses the method of its
// operation.
struct R2PresignResponse {
  std::string url;
  std::string method;
  std::uint64_t expires_in = 0;
};

struct AttachmentFormatResponse {
  bool shared = false;
};

struct AttachmentClaimRequest {
  std::string content_hash;
};

enum class AttachmentClaimStatus : std::uint8_t { Stored, Upload, Busy, Removed };
struct AttachmentClaimResponse {
  std::string status;  // one of the four texts of AttachmentClaimStatus
};
std::optional<AttachmentClaimStatus> claim_status_from_text(std::string_view text);
std::string_view claim_status_text(AttachmentClaimStatus status);

const api::WireRecord<PresignRequest>& wire_record(std::type_identity<PresignRequest>);
const api::WireRecord<R2PresignResponse>& wire_record(std::type_identity<R2PresignResponse>);
const api::WireRecord<AttachmentFormatResponse>& wire_record(std::type_identity<AttachmentFormatResponse>);
const api::WireRecord<AttachmentClaimRequest>& wire_record(std::type_identity<AttachmentClaimRequest>);
const api::WireRecord<AttachmentClaimResponse>& wire_record(std::type_identity<AttachmentClaimResponse>);

}  // namespace venlox::core
