#include "venlox/core/ds/message_lookup.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kPath = "/v1/messages/lookup";

ReactionWire read_reaction(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"emoji", "user_ids"}, failed);
  ReactionWire out;
  out.emoji = r.text("emoji");
  out.user_ids = r.text_list("user_ids", false);
  return out;
}

MessageReactions read_message_reactions(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"message_id", "reactions"}, failed);
  MessageReactions out;
  out.message_id = r.text("message_id");
  out.reactions = r.list<ReactionWire>("reactions", false, read_reaction);
  return out;
}
}  // namespace

api::ordered_json to_json(const MessageLookupRequest& request) {
  api::ordered_json out;
  out["message_id"] = request.message_id;
  out["user_id"] = text_or_null(request.user_id);
  out["reactions_for"] = request.reactions_for;
  return out;
}

MessageLookupResponse read_message_lookup_response(const api::JsonValue& value, bool& failed) {
  WireRecord r(value, {"conversation_id", "reactions"}, failed);
  MessageLookupResponse out;
  out.conversation_id = r.optional_text("conversation_id");
  out.reactions = r.list<MessageReactions>("reactions", true, read_message_reactions);
  return out;
}

asio::awaitable<CoreResult<MessageLookupResponse>> ds_lookup_messages(std::shared_ptr<AppState> state,
                                                                       MessageLookupRequest request) {
  const std::string path(kPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<MessageLookupResponse>(kPath, *text, read_message_lookup_response);
}

asio::awaitable<CoreResult<std::vector<MessageReactions>>> lookup_message_reactions(std::shared_ptr<AppState> state,
                                                                                     std::vector<std::string> message_ids) {
  if (message_ids.empty()) co_return std::vector<MessageReactions>{};
  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user = co_await std::move(active_user_for_signing_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  MessageLookupRequest request{.message_id = "", .user_id = std::move(*user), .reactions_for = std::move(message_ids)};
  auto ds_lookup_messages_call = ds_lookup_messages(state, std::move(request));
  auto answer = co_await std::move(ds_lookup_messages_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->reactions);
}

}  // namespace venlox::core
