#pragma once
// The delivery-service calls of edits and attachment references: the sealed edit of a
// message (POST /v1/messages/edit, repeatable by its envelope id), the release of an
// attachment an edit dropped, and the registration of the objects a message refers to.
// Declared once and shared with the testbed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/envelope_calls.hpp"

namespace venlox::core {

inline constexpr std::string_view kEditMessagePath = "/v1/messages/edit";
inline constexpr std::string_view kAttachmentReleasePath = "/v1/attachments/release";
inline constexpr std::string_view kAttachmentRegisterPath = "/v1/attachments/register";

struct EditMessageRequest {
  std::string envelope_id;
  std::string conversation_id;
  std::string target_message_id;
  std::optional<std::string> sender_id;
  std::string ciphertext;  // lower-case hexadecimal of the sealed MLS message
  std::string sent_at;
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::optional<std::string> delete_token;  // the target's token, proving authorship
  friend bool operator==(const EditMessageRequest&, const EditMessageRequest&) = default;
};

struct AttachmentReleaseRequest {
  std::string content_hash;
  std::string message_id;
  std::string delete_token;
  friend bool operator==(const AttachmentReleaseRequest&, const AttachmentReleaseRequest&) = default;
};

// With a message, "delete_token" is left out when there is none; the upload path's form
// carries neither "message_id" nor "delete_token".
struct AttachmentRegisterRequest {
  std::string content_hash;
  std::string r2_key;
  std::optional<std::string> message_id;
  std::optional<std::string> delete_token;
  friend bool operator==(const AttachmentRegisterRequest&, const AttachmentRegisterRequest&) = default;
};

const api::WireRecord<EditMessageRequest>& wire_record(std::type_identity<EditMessageRequest>);
const api::WireRecord<AttachmentReleaseRequest>& wire_record(std::type_identity<AttachmentReleaseRequest>);
const api::WireRecord<AttachmentRegisterRequest>& wire_record(std::type_identity<AttachmentRegisterRequest>);

// Compact, keys in declared order; the absent optional keys of a registration left out.
api::ordered_json attachment_register_json(const AttachmentRegisterRequest& request);

// POST /v1/messages/edit with ds_post_sealed's outcomes.
asio::awaitable<CoreResult<SendOutcome>> ds_edit_message(std::shared_ptr<AppState> state, EditMessageRequest request);
// POST /v1/attachments/release, class Write; the answer body is not read.
asio::awaitable<CoreResult<void>> ds_release_attachment(std::shared_ptr<AppState> state,
                                                        AttachmentReleaseRequest request);
// POST /v1/attachments/register, class RepeatableWrite (a repeat names the same reference);
// the answer body is not read.
asio::awaitable<CoreResult<void>> ds_register_attachment(std::shared_ptr<AppState> state,
                                                         AttachmentRegisterRequest request);

}  // namespace venlox::core
