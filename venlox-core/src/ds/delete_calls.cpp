/*
 * Sends the two delete requests, one for a message and one for an attachment. Each call turns its
 * request into JSON through the field tables here, then posts it with ds_post_only as a write and
 * passes back success or the error, with no answer record to decode.
 */
#include "venlox/core/ds/delete_calls.hpp"

namespace venlox::core {

namespace {
using api::WireField;
using api::field;

constexpr WireField<MessageDeleteRequest> kMessageDeleteFields[] = {
    field<&MessageDeleteRequest::message_id>("message_id"),
    field<&MessageDeleteRequest::conversation_id>("conversation_id"),
    field<&MessageDeleteRequest::msg_sender_id>("msg_sender_id"),
    field<&MessageDeleteRequest::actor_id>("actor_id"),
    field<&MessageDeleteRequest::delete_token>("delete_token")};
constexpr api::WireRecord<MessageDeleteRequest> kMessageDelete{"struct MessageDeleteRequest", kMessageDeleteFields};

// An attachment is named by its content hash together with a message id, so both keys go out in
// the request.
constexpr WireField<AttachmentDeleteRequest> kAttachmentDeleteFields[] = {
    field<&AttachmentDeleteRequest::content_hash>("content_hash"),
    field<&AttachmentDeleteRequest::message_id>("message_id")};
constexpr api::WireRecord<AttachmentDeleteRequest> kAttachmentDelete{"struct AttachmentDeleteRequest",
                                                                     kAttachmentDeleteFields};
}  // namespace

// The type_identity argument carries no data and only selects the overload. The returned reference
// stays valid for the whole run because the record has static storage.
const api::WireRecord<MessageDeleteRequest>& wire_record(std::type_identity<MessageDeleteRequest>) {
  return kMessageDelete;
}
const api::WireRecord<AttachmentDeleteRequest>& wire_record(std::type_identity<AttachmentDeleteRequest>) {
  return kAttachmentDelete;
}

api::ordered_json to_json(const MessageDeleteRequest& request) { return api::to_wire_json(request); }

api::ordered_json to_json(const AttachmentDeleteRequest& request) { return api::to_wire_json(request); }

// The request is taken by value, so it lives in the coroutine frame and the caller's object need
// not outlive the call.
asio::awaitable<CoreResult<void>> ds_delete_message(std::shared_ptr<AppState> state, MessageDeleteRequest request) {
  const std::string path("/v1/messages/delete");
  api::ordered_json body = to_json(request);
  auto ds_post_only_call = ds_post_only(state, path, RequestClass::Write, std::move(body));
  co_return co_await std::move(ds_post_only_call);
}

asio::awaitable<CoreResult<void>> ds_delete_attachment(std::shared_ptr<AppState> state, AttachmentDeleteRequest request) {
  const std::string path("/v1/attachments/delete");
  api::ordered_json body = to_json(request);
  auto ds_post_only_call = ds_post_only(state, path, RequestClass::Write, std::move(body));
  co_return co_await std::move(ds_post_only_call);
}

}  // namespace venlox::core
