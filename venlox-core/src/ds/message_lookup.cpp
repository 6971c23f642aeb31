/*
 * Looks up message reactions over the delivery service and posts reaction changes. The constant
 * tables tie struct members to JSON keys, and the wire_record overloads hand those tables out by
 * type. A lookup runs from lookup_message_reactions, which fills in the active user, to
 * ds_lookup_messages, which sends the body and decodes the text that comes back. A reaction change
 * is a single write whose answer is not decoded.
 */
#include "venlox/core/ds/message_lookup.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kMessageLookupPath = "/v1/messages/lookup";

using api::Absent;
using api::WireField;
using api::WireForms;
using api::field;

// A lookup can name one message, ask for reactions on several, or both, so those two fields are
// marked Absent::or_default while user_id is not.
constexpr WireField<MessageLookupRequest> kMessageLookupRequestFields[] = {
    field<&MessageLookupRequest::message_id>("message_id", Absent::or_default),
    field<&MessageLookupRequest::user_id>("user_id"),
    field<&MessageLookupRequest::reactions_for>("reactions_for", Absent::or_default)};
constexpr api::WireRecord<MessageLookupRequest> kMessageLookupRequest{"struct MessageLookupRequest", kMessageLookupRequestFields};

constexpr WireField<ReactionWire> kReactionFields[] = {field<&ReactionWire::emoji>("emoji"),
                                                       field<&ReactionWire::user_ids>("user_ids")};
constexpr api::WireRecord<ReactionWire> kReaction{"struct ReactionWire", kReactionFields, WireForms::object_or_array};

constexpr WireField<MessageReactions> kMessageReactionsFields[] = {field<&MessageReactions::message_id>("message_id"),
                                                                   field<&MessageReactions::reactions>("reactions")};
constexpr api::WireRecord<MessageReactions> kMessageReactions{"struct MessageReactions", kMessageReactionsFields,
                                                              WireForms::object_or_array};

constexpr WireField<MessageLookupResponse> kMessageLookupResponseFields[] = {
    field<&MessageLookupResponse::conversation_id>("conversation_id"),
    field<&MessageLookupResponse::reactions>("reactions", Absent::or_default)};
constexpr api::WireRecord<MessageLookupResponse> kMessageLookupResponse{"struct MessageLookupResponse", kMessageLookupResponseFields,
                                                           WireForms::object_or_array};

constexpr WireField<ReactionRequest> kReactionRequestFields[] = {
    field<&ReactionRequest::message_id>("message_id"), field<&ReactionRequest::emoji>("emoji"),
    field<&ReactionRequest::user_id>("user_id"), field<&ReactionRequest::conversation_id>("conversation_id")};
constexpr api::WireRecord<ReactionRequest> kReactionRequest{"struct ReactionRequest", kReactionRequestFields};
}  // namespace

// The unnamed tag carries no data. It selects the overload, as return types alone cannot, and
// makes argument-dependent lookup search this namespace, so moving an overload elsewhere can hide
// it from generic code.
const api::WireRecord<ReactionRequest>& wire_record(std::type_identity<ReactionRequest>) { return kReactionRequest; }

const api::WireRecord<MessageLookupRequest>& wire_record(std::type_identity<MessageLookupRequest>) { return kMessageLookupRequest; }
const api::WireRecord<ReactionWire>& wire_record(std::type_identity<ReactionWire>) { return kReaction; }
const api::WireRecord<MessageReactions>& wire_record(std::type_identity<MessageReactions>) {
  return kMessageReactions;
}
const api::WireRecord<MessageLookupResponse>& wire_record(std::type_identity<MessageLookupResponse>) {
  return kMessageLookupResponse;
}

api::ordered_json to_json(const MessageLookupRequest& request) { return api::to_wire_json(request); }

// The return type has no room for an error, so failure travels through the failed flag. This
// signature lets ds_lookup_messages pass the function to decode_answer as its reader.
MessageLookupResponse read_message_lookup_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<MessageLookupResponse>(value, failed);
}

asio::awaitable<CoreResult<MessageLookupResponse>> ds_lookup_messages(std::shared_ptr<AppState> state,
                                                                       MessageLookupRequest request) {
  // A named local lives in the coroutine frame, so the path text stays valid across the suspension
  // below.
  const std::string path(kMessageLookupPath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Read, std::move(body));
  // An asio awaitable does not start until it is awaited, and it is move-only, hence the std::move
  // on a named call.
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<MessageLookupResponse>(kMessageLookupPath, *text, read_message_lookup_response);
}

asio::awaitable<CoreResult<std::vector<MessageReactions>>> lookup_message_reactions(std::shared_ptr<AppState> state,
                                                                                     std::vector<std::string> message_ids) {
  // No ids means no work: the caller gets an empty success without an active user being needed or
  // a request being sent.
  if (message_ids.empty()) co_return std::vector<MessageReactions>{};
  auto active_user_for_signing_call = active_user_for_signing(state);
  auto user = co_await std::move(active_user_for_signing_call);
  if (!user) co_return std::unexpected(std::move(user.error()));
  // With ids "a" and "b" this builds message_id "", the active user, and reactions_for holding
  // both ids. The ids are moved, so message_ids must not be read afterwards.
  MessageLookupRequest request{.message_id = "", .user_id = std::move(*user), .reactions_for = std::move(message_ids)};
  auto ds_lookup_messages_call = ds_lookup_messages(state, std::move(request));
  auto answer = co_await std::move(ds_lookup_messages_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Only the reactions are kept; conversation_id is dropped. The list comes back as decoded and is
  // not reordered to match the requested ids.
  co_return std::move(answer->reactions);
}

// The body says who reacted to what but not which change is meant, so the caller's path has to
// express that.
asio::awaitable<CoreResult<void>> ds_change_reaction(std::shared_ptr<AppState> state, std::string path,
                                                     ReactionRequest request) {
  api::ordered_json body = api::to_wire_json(request);
  auto ds_post_only_call = ds_post_only(state, std::move(path), RequestClass::Write, std::move(body));
  co_return co_await std::move(ds_post_only_call);
}

}  // namespace venlox::core
