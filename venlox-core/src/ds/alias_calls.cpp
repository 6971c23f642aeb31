/*
 * Reads group aliases, either one user's own or those of a group, and describes the JSON of these
 * reads and of the requests to set and reset an alias. Both reads run the same way: the request
 * becomes JSON, ds_typed_read_text fetches the answer's text, and decode_answer turns that text
 * into a record through a small reader function. A failed fetch returns its error before any
 * decoding starts.
 */
#include "venlox/core/ds/alias_calls.hpp"

namespace venlox::core {

namespace {
using api::field;
using api::WireField;
using api::WireForms;

constexpr WireField<GroupAliasWire> kAliasFields[] = {
    field<&GroupAliasWire::group_id>("group_id"),
    field<&GroupAliasWire::user_id>("user_id"),
    field<&GroupAliasWire::display_name>("display_name"),
    field<&GroupAliasWire::avatar_url>("avatar_url")};
// Answer records here take object_or_array, while request records keep the default form. The field
// order matters for the array form, which carries no names.
constexpr api::WireRecord<GroupAliasWire> kAlias{"struct GroupAliasWire", kAliasFields, WireForms::object_or_array};

constexpr WireField<SetGroupAliasRequest> kSetFields[] = {
    field<&SetGroupAliasRequest::user_id>("user_id"),
    field<&SetGroupAliasRequest::group_id>("group_id"),
    field<&SetGroupAliasRequest::display_name>("display_name"),
    field<&SetGroupAliasRequest::avatar_url>("avatar_url")};
constexpr api::WireRecord<SetGroupAliasRequest> kSet{"struct SetGroupAliasRequest", kSetFields};

// A reset names two accounts, `requester_id` and `user_id`, where a set request carries just
// `user_id`. Keep the two apart when filling the request.
constexpr WireField<ResetGroupAliasRequest> kResetGroupAliasRequestFields[] = {
    field<&ResetGroupAliasRequest::requester_id>("requester_id"),
    field<&ResetGroupAliasRequest::group_id>("group_id"),
    field<&ResetGroupAliasRequest::user_id>("user_id")};
constexpr api::WireRecord<ResetGroupAliasRequest> kResetGroupAliasRequest{"struct ResetGroupAliasRequest", kResetGroupAliasRequestFields};

constexpr WireField<GroupAliasesRequest> kGroupReadFields[] = {
    field<&GroupAliasesRequest::user_id>("user_id"),
    field<&GroupAliasesRequest::group_id>("group_id")};
constexpr api::WireRecord<GroupAliasesRequest> kGroupRead{"struct GroupAliasesRequest", kGroupReadFields};

constexpr WireField<GroupAliasesResponse> kGroupAnswerFields[] = {
    field<&GroupAliasesResponse::aliases>("aliases"),
    field<&GroupAliasesResponse::authorized>("authorized")};
// `authorized` travels beside the aliases as ordinary data, so an answer can decode well and still
// say false.
constexpr api::WireRecord<GroupAliasesResponse> kGroupAnswer{"struct GroupAliasesResponse", kGroupAnswerFields,
                                                             WireForms::object_or_array};

constexpr WireField<MyAliasesResponse> kMyAnswerFields[] = {field<&MyAliasesResponse::aliases>("aliases")};
constexpr api::WireRecord<MyAliasesResponse> kMyAnswer{"struct MyAliasesResponse", kMyAnswerFields,
                                                       WireForms::object_or_array};

// These two wrappers give decode_answer a plain function for each answer type; `failed` is passed
// on by reference for read_answer_record to report through.
GroupAliasesResponse read_group_answer(const api::JsonValue& value, bool& failed) {
  return read_answer_record<GroupAliasesResponse>(value, failed);
}
MyAliasesResponse read_my_answer(const api::JsonValue& value, bool& failed) {
  return read_answer_record<MyAliasesResponse>(value, failed);
}

}  // namespace

// Generic code picks a table by passing std::type_identity of the type. Argument-dependent lookup
// also searches the namespace of the template argument, so the overload has to live beside the
// type. The returned references stay valid because the tables have static storage.
const api::WireRecord<GroupAliasWire>& wire_record(std::type_identity<GroupAliasWire>) { return kAlias; }
const api::WireRecord<SetGroupAliasRequest>& wire_record(std::type_identity<SetGroupAliasRequest>) { return kSet; }
const api::WireRecord<ResetGroupAliasRequest>& wire_record(std::type_identity<ResetGroupAliasRequest>) {
  return kResetGroupAliasRequest;
}
const api::WireRecord<GroupAliasesRequest>& wire_record(std::type_identity<GroupAliasesRequest>) { return kGroupRead; }
const api::WireRecord<GroupAliasesResponse>& wire_record(std::type_identity<GroupAliasesResponse>) {
  return kGroupAnswer;
}
const api::WireRecord<MyAliasesResponse>& wire_record(std::type_identity<MyAliasesResponse>) { return kMyAnswer; }

asio::awaitable<CoreResult<MyAliasesResponse>> ds_read_my_aliases(std::shared_ptr<AppState> state,
                                                                   std::string user_id) {
  // `state` and `user_id` are given away here, so nothing below may use them; the path constant is
  // still needed for decoding.
  auto read_call = ds_typed_read_text(std::move(state), std::string(kReadMyAliasesPath), RequestClass::Read,
                                      api::to_wire_json(UserIdRequest{std::move(user_id)}));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<MyAliasesResponse>(kReadMyAliasesPath, *text, read_my_answer);
}

asio::awaitable<CoreResult<GroupAliasesResponse>> ds_read_group_aliases(std::shared_ptr<AppState> state,
                                                                         GroupAliasesRequest request) {
  auto read_call = ds_typed_read_text(std::move(state), std::string(kReadGroupAliasesPath), RequestClass::Read,
                                      api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // `authorized` is not turned into an error here. Callers must look at it before they read an
  // empty alias list as "no aliases".
  co_return decode_answer<GroupAliasesResponse>(kReadGroupAliasesPath, *text, read_group_answer);
}

}  // namespace venlox::core
