#include "venlox/core/ds/delete_calls.hpp"

namespace venlox::core {

api::ordered_json to_json(const MessageDeleteRequest& request) {
  api::ordered_json out;
  out["message_id"] = request.message_id;
  out["conversation_id"] = request.conversation_id;
  out["msg_sender_id"] = text_or_null(request.msg_sender_id);
  out["actor_id"] = text_or_null(request.actor_id);
  out["delete_token"] = text_or_null(request.delete_token);
  return out;
}

api::ordered_json to_json(const AttachmentDeleteRequest& request) {
  api::ordered_json out;
  out["content_hash"] = request.content_hash;
  out["message_id"] = text_or_null(request.message_id);
  return out;
}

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
