/*
 * Defines the JSON form of a catch-up request and its answer, and makes the call that trades one
 * for the other. ds_catch_up has catch_up_request_json turn the request into JSON without its
 * unset optional parts, then returns what ds_read_record gives for it. The answer's table reads
 * most members by their type, but sends the conversation kind and the envelopes through functions
 * of their own. The wire_record overloads lead from a record type to its table. Nothing is
 * remembered here between calls.
 */
#include "venlox/core/ds/catch_up_call.hpp"

#include "venlox/core/ds/envelope_calls.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::field_with;
using api::WireField;
using api::WireForms;

// read_conversation_kind uses the result of variant() as an index into this list.
constexpr std::string_view kKinds[] = {"dm", "channel", "group"};

// Envelopes stay in their JSON form until the ingest code reads them, but each must read as
// an envelope record first: a value of the wrong type anywhere fails the whole answer.
void read_envelopes(const api::ValueReader& value, std::vector<nlohmann::json>& out) {
  const api::ArrayReader items = value.array();
  out.clear();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // `checked` exists only for the validation and is dropped. What is kept is the original JSON,
    // so members that EnvelopeWire does not know still reach the ingest code.
    EnvelopeWire checked;
    api::read_wire_value(items[i], checked);
    out.push_back(nlohmann::json(items[i].value().to_ordered_json()));
  }
}
// Goes through text because the stored envelopes and the output are different JSON types.
// nlohmann::json keeps object keys sorted, so an envelope comes out with its keys in that order,
// not in the order it arrived in.
api::ordered_json write_envelopes(const std::vector<nlohmann::json>& envelopes) {
  api::ordered_json out = api::ordered_json::array();
  for (const auto& envelope : envelopes) out.push_back(api::ordered_json::parse(envelope.dump()));
  return out;
}

constexpr WireField<CursorAdvance> kCursorAdvanceFields[] = {
    field<&CursorAdvance::conversation_id>("conversation_id"), field<&CursorAdvance::device_id>("device_id"),
    field<&CursorAdvance::last_seq>("last_seq"), field<&CursorAdvance::last_fetched_at>("last_fetched_at")};
constexpr api::WireRecord<CursorAdvance> kCursorAdvance{"struct CursorAdvance", kCursorAdvanceFields, WireForms::object_or_array};

constexpr WireField<CatchUpRequest> kCatchUpRequestFields[] = {
    field<&CatchUpRequest::conversation_id>("conversation_id"),
    field<&CatchUpRequest::want_envelopes>("want_envelopes", Absent::or_default),
    field<&CatchUpRequest::want_dm>("want_dm", Absent::or_default),
    field<&CatchUpRequest::want_roster>("want_roster", Absent::or_default),
    field<&CatchUpRequest::want_membership_version>("want_membership_version", Absent::or_default),
    field<&CatchUpRequest::pending_in_suite>("pending_in_suite"),
    field<&CatchUpRequest::want_blocked>("want_blocked", Absent::or_default),
    field<&CatchUpRequest::advance>("advance", Absent::or_default),
    field<&CatchUpRequest::user_id>("user_id"),
    field<&CatchUpRequest::device_id>("device_id")};
// The members marked or_default may be missing from a request and then take their default value,
// so a sender can leave them out.
constexpr api::WireRecord<CatchUpRequest> kCatchUpRequest{"struct CatchUpRequest", kCatchUpRequestFields,
                                                   WireForms::object_or_array};

constexpr WireField<CatchUpHead> kHeadFields[] = {field<&CatchUpHead::generation>("generation"),
                                                  field<&CatchUpHead::epoch>("epoch")};
// The record's name text is LogHead while the C++ type is CatchUpHead, so a search for one does
// not find the other.
constexpr api::WireRecord<CatchUpHead> kHead{"struct LogHead", kHeadFields, WireForms::object_or_array};

constexpr WireField<SeqHead> kSeqHeadFields[] = {field<&SeqHead::conversation_id>("conversation_id"),
                                                   field<&SeqHead::seq>("seq")};
constexpr api::WireRecord<SeqHead> kSeqHead{"struct SeqHead", kSeqHeadFields, WireForms::object_or_array};

constexpr WireField<DevicePending> kDevicePendingFields[] = {
    field<&DevicePending::welcome_pending>("welcome_pending"),
    field<&DevicePending::unclaimed_key_packages>("unclaimed_key_packages"),
    field<&DevicePending::has_last_resort_key_package>("has_last_resort_key_package")};
constexpr api::WireRecord<DevicePending> kDevicePending{"struct DevicePending", kDevicePendingFields, WireForms::object_or_array};

// The row order is the array form's order, from authorized at 0 to seq_heads at 13. It differs
// from the order of the struct's members, where kind comes before mls_group_id, so do not sort the
// rows to match the struct.
constexpr WireField<CatchUpResponse> kCatchUpResponseFields[] = {
    field<&CatchUpResponse::authorized>("authorized"),
    field<&CatchUpResponse::mls_group_id>("mls_group_id"),
    field_with<&CatchUpResponse::kind, &read_conversation_kind, &write_conversation_kind>("kind"),
    field<&CatchUpResponse::conversation_ids>("conversation_ids"),
    field_with<&CatchUpResponse::envelopes, &read_envelopes, &write_envelopes>("envelopes", Absent::or_default),
    field<&CatchUpResponse::dm>("dm"),
    field<&CatchUpResponse::roster>("roster", Absent::or_default),
    field<&CatchUpResponse::head>("head"),
    field<&CatchUpResponse::membership_version>("membership_version"),
    field<&CatchUpResponse::pending>("pending"),
    field<&CatchUpResponse::group_info_head>("group_info_head"),
    field<&CatchUpResponse::blocked>("blocked"),
    field<&CatchUpResponse::advanced>("advanced"),
    field<&CatchUpResponse::seq_heads>("seq_heads", Absent::or_default)};
constexpr api::WireRecord<CatchUpResponse> kCatchUpResponse{"struct CatchUpResponse", kCatchUpResponseFields,
                                                     WireForms::object_or_array};

}  // namespace

// Accepts only the three known kinds: for `channel`, variant() gives 1 and kKinds[1] is stored.
void read_conversation_kind(const api::ValueReader& value, std::string& out) {
  out = std::string(kKinds[value.variant(std::span<const std::string_view>(kKinds))]);
}
// Writes the text without comparing it with kKinds, so the caller has to supply one of the three
// kinds for the result to be readable again.
api::ordered_json write_conversation_kind(const std::string& kind) { return kind; }

const api::WireRecord<CursorAdvance>& wire_record(std::type_identity<CursorAdvance>) { return kCursorAdvance; }
const api::WireRecord<CatchUpRequest>& wire_record(std::type_identity<CatchUpRequest>) { return kCatchUpRequest; }
const api::WireRecord<CatchUpHead>& wire_record(std::type_identity<CatchUpHead>) { return kHead; }
const api::WireRecord<DevicePending>& wire_record(std::type_identity<DevicePending>) { return kDevicePending; }
const api::WireRecord<SeqHead>& wire_record(std::type_identity<SeqHead>) { return kSeqHead; }
const api::WireRecord<CatchUpResponse>& wire_record(std::type_identity<CatchUpResponse>) { return kCatchUpResponse; }

// Starts from the full record and then removes keys, so a member added to the table is sent
// without any change here. A request with neither pending_in_suite nor any advance goes out with
// both keys absent.
api::ordered_json catch_up_request_json(const CatchUpRequest& request) {
  api::ordered_json out = api::to_wire_json(request);
  if (!request.pending_in_suite) out.erase("pending_in_suite");
  if (request.advance.empty()) out.erase("advance");
  return out;
}

// The call goes out as RequestClass::Write although its result is a record to read. Both
// parameters are taken by value, so the coroutine owns them while it is suspended.
asio::awaitable<CoreResult<CatchUpResponse>> ds_catch_up(std::shared_ptr<AppState> state, CatchUpRequest request) {
  auto read_call = ds_read_record<CatchUpResponse>(state, std::string(kCatchUpPath), RequestClass::Write,
                                                   catch_up_request_json(request));
  // Asio's awaitables are lazy and move-only: building read_call sends nothing, and it has to be
  // moved into co_await.
  co_return co_await std::move(read_call);
}

}  // namespace venlox::core
