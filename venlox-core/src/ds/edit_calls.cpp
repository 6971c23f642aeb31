#include "venlox/core/ds/edit_calls.hpp"

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

namespace {
using api::Absent;
using api::field;
using api::WireField;

constexpr WireField<EditMessageRequest> kEditFields[] = {
    field<&EditMessageRequest::envelope_id>("envelope_id"),
    field<&EditMessageRequest::conversation_id>("conversation_id"),
    field<&EditMessageRequest::target_message_id>("target_message_id"),
    field<&EditMessageRequest::sender_id>("sender_id"),
    field<&EditMessageRequest::ciphertext>("ciphertext"),
    field<&EditMessageRequest::sent_at>("sent_at"),
    field<&EditMessageRequest::generation>("generation"),
    field<&EditMessageRequest::epoch>("epoch"),
    field<&EditMessageRequest::delete_token>("delete_token")};
constexpr api::WireRecord<EditMessageRequest> kEdit{"struct EditMessageRequest", kEditFields};

constexpr WireField<AttachmentReleaseRequest> kReleaseFields[] = {
    field<&AttachmentReleaseRequest::content_hash>("content_hash"),
    field<&AttachmentReleaseRequest::message_id>("message_id"),
    field<&AttachmentReleaseRequest::delete_token>("delete_token")};
constexpr api::WireRecord<AttachmentReleaseRequest> kRelease{"struct AttachmentReleaseRequest", kReleaseFields};

constexpr WireField<AttachmentRegisterRequest> kAttachmentRegisterRequestFields[] = {
    field<&AttachmentRegisterRequest::content_hash>("content_hash"),
    field<&AttachmentRegisterRequest::r2_key>("r2_key"),
    field<&AttachmentRegisterRequest::message_id>("message_id", Absent::or_default),
    field<&AttachmentRegisterRequest::delete_token>("delete_token", Absent::or_default)};
constexpr api::WireRecord<AttachmentRegisterRequest> kRegister{"struct AttachmentRegisterRequest", kAttachmentRegisterRequestFields};
}  // namespace

const api::WireRecord<EditMessageRequest>& wire_record(std::type_identity<EditMessageRequest>) { return kEdit; }
const api::WireRecord<AttachmentReleaseRequest>& wire_record(std::type_identity<AttachmentReleaseRequest>) {
  return kRelease;
}
const api::WireRecord<AttachmentRegisterRequest>& wire_record(std::type_identity<AttachmentRegisterRequest>) {
  return kRegister;
}

api::ordered_json attachment_register_json(const AttachmentRegisterRequest& request) {
  api::ordered_json out = api::to_wire_json(request);
  if (!request.message_id) out.erase("message_id");
  if (!request.delete_token) out.erase("delete_token");
  return out;
}

asio::awaitable<CoreResult<SendOutcome>> ds_edit_message(std::shared_ptr<AppState> state, EditMessageRequest request) {
  auto post_call = ds_post_sealed(std::move(state), std::string(kEditMessagePath), api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<void>> ds_release_attachment(std::shared_ptr<AppState> state,
                                                        AttachmentReleaseRequest request) {
  auto post_call = ds_post_only(std::move(state), std::string(kAttachmentReleasePath), RequestClass::Write,
                                api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<void>> ds_register_attachment(std::shared_ptr<AppState> state,
                                                         AttachmentRegisterRequest request) {
  auto post_call = ds_post_only(std::move(state), std::string(kAttachmentRegisterPath), RequestClass::RepeatableWrite,
                                attachment_register_json(request));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::core
