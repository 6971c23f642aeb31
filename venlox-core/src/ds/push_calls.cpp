/*
 * Maps push dismissals and push activity reports to JSON and sends both as Write requests. The
 * field tables feed the record objects, the wire_record overloads hand those out by type, and
 * api::to_wire_json turns a request into the body that ds_typed_read_text posts. The answer to a
 * dismissal goes through decode_dismiss_response, which also takes an empty array, while the
 * answer to an activity report is checked by decode_status_ok. Failures travel back as the error
 * of a CoreResult.
 */
#include "venlox/core/ds/push_calls.hpp"

#include "venlox/api/wire_record_partial.hpp"
#include "venlox/core/ds/history_transfer_calls.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::WireField;

constexpr WireField<ReadThrough> kThroughFields[] = {field<&ReadThrough::sent_at>("sent_at"),
                                                     field<&ReadThrough::message_id>("message_id")};
// This record may also be read from a JSON array. An array carries no keys, so the order of the
// field table matters there: sent_at first, then message_id.
constexpr api::WireRecord<ReadThrough> kThrough{"struct ReadThrough", kThroughFields, api::WireForms::object_or_array};

constexpr WireField<DismissConversation> kConversationFields[] = {
    field<&DismissConversation::conversation_id>("conversation_id"),
    field<&DismissConversation::read_secs_ago>("read_secs_ago"),
    // A conversation read without a message in it says nothing of one.
    api::field_left_out_when_default<&DismissConversation::through>("through")};
constexpr api::WireRecord<DismissConversation> kConversation{"struct DismissConversation", kConversationFields};

constexpr WireField<DismissPushRequest> kDismissRequestFields[] = {
    field<&DismissPushRequest::user_id>("user_id"), field<&DismissPushRequest::conversations>("conversations")};
constexpr api::WireRecord<DismissPushRequest> kDismissRequest{"struct DismissPushRequest", kDismissRequestFields};

// An object without this key still decodes and leaves the count at its default.
constexpr WireField<DismissPushResponse> kDismissResponseFields[] = {
    field<&DismissPushResponse::dismissed>("dismissed", Absent::or_default)};
constexpr api::WireRecord<DismissPushResponse> kDismissResponse{"struct DismissPushResponse", kDismissResponseFields,
                                                                api::WireForms::object_or_array};

constexpr WireField<PushActivityRequest> kActivityFields[] = {field<&PushActivityRequest::user_id>("user_id"),
                                                              field<&PushActivityRequest::active>("active")};
constexpr api::WireRecord<PushActivityRequest> kActivity{"struct PushActivityRequest", kActivityFields};

// Gives the record reader the plain function shape that decode_answer takes; a bad value is
// reported through failed, not through the return value.
DismissPushResponse read_dismiss_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<DismissPushResponse>(value, failed);
}

}  // namespace

const api::WireRecord<ReadThrough>& wire_record(std::type_identity<ReadThrough>) { return kThrough; }
const api::WireRecord<DismissConversation>& wire_record(std::type_identity<DismissConversation>) {
  return kConversation;
}
const api::WireRecord<DismissPushRequest>& wire_record(std::type_identity<DismissPushRequest>) {
  return kDismissRequest;
}
const api::WireRecord<DismissPushResponse>& wire_record(std::type_identity<DismissPushResponse>) {
  return kDismissResponse;
}
const api::WireRecord<PushActivityRequest>& wire_record(std::type_identity<PushActivityRequest>) { return kActivity; }

api::ordered_json dismiss_request_json(const DismissPushRequest& request) { return api::to_wire_json(request); }

// Chooses the path by a whitespace-free copy, but decodes the untouched body.
CoreResult<DismissPushResponse> decode_dismiss_response(std::string_view body) {
  // The array form may leave the count out altogether (an empty array), which the record
  // reader refuses for every record.
  std::string compact;
  // Drops the four characters that JSON allows as whitespace, so "[ ]" followed by a newline
  // becomes "[]" and takes the early return. Spaces inside string values vanish too, which doesn't
  // matter because the copy is used for this comparison alone.
  for (char c : body)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  if (compact == "[]") return DismissPushResponse{};
  return decode_answer<DismissPushResponse>(kPushDismissPath, body, read_dismiss_response);
}

asio::awaitable<CoreResult<DismissPushResponse>> ds_push_dismiss(std::shared_ptr<AppState> state,
                                                                 DismissPushRequest request) {
  // An asio awaitable is move-only, so a call held in a named variable has to be moved into
  // co_await.
  auto read_call =
      ds_typed_read_text(state, std::string(kPushDismissPath), RequestClass::Write, dismiss_request_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_dismiss_response(*text);
}

asio::awaitable<CoreResult<void>> ds_push_activity(std::shared_ptr<AppState> state, PushActivityRequest request) {
  auto read_call =
      ds_typed_read_text(state, std::string(kPushActivityPath), RequestClass::Write, api::to_wire_json(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // A 2xx status is not enough for success here: the answer text must also pass decode_status_ok,
  // whose value is then dropped for a void result.
  auto status = decode_status_ok(kPushActivityPath, *text);
  if (!status) co_return std::unexpected(std::move(status.error()));
  co_return CoreResult<void>{};
}

}  // namespace venlox::core
