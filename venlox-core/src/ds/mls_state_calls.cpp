/*
 * Describes the JSON form of the conversation state, device, identity, welcome and security event
 * records, and sends the calls that use them. The tables at the top pair each struct member with
 * its key, and the wire_record overloads expose them to the generic reader and writer. The state,
 * device and roster calls serialize a request, await ds_read_record and return a typed answer or
 * its error. The security event is a write without a decoded answer, and welcomes are decoded here
 * from text that the caller already holds.
 */
#include "venlox/core/ds/mls_state_calls.hpp"

namespace venlox::core {

namespace {

using api::Absent;
using api::field;
using api::WireField;

// Key texts are typed by hand next to the member pointers, and the compiler cannot tell whether
// they agree. Only want_group_info_blob is marked Absent::or_default in this query.
constexpr WireField<ConversationStateQuery> kQueryFields[] = {
    field<&ConversationStateQuery::conversation_id>("conversation_id"),
    field<&ConversationStateQuery::generation>("generation"), field<&ConversationStateQuery::since>("since"),
    field<&ConversationStateQuery::want_group_info_blob>("want_group_info_blob", Absent::or_default),
    field<&ConversationStateQuery::commit_at_epoch>("commit_at_epoch")};
// Like the other records in this file, this one passes no WireForms argument and so takes
// WireRecord's default, unlike the lookup answers that ask for object_or_array.
constexpr api::WireRecord<ConversationStateQuery> kQuery{"struct ConversationStateQuery", kQueryFields};

// The user and device are given once for the whole request, beside the queries, so one request
// speaks for a single device however many queries it holds.
constexpr WireField<ConversationStateRequest> kConversationStateRequestFields[] = {
    field<&ConversationStateRequest::queries>("queries"), field<&ConversationStateRequest::user_id>("user_id"),
    field<&ConversationStateRequest::device_id>("device_id")};
constexpr api::WireRecord<ConversationStateRequest> kConversationStateRequest{"struct ConversationStateRequest", kConversationStateRequestFields};

// Generation and epoch travel with the group info, so a reader can tell which point in the group's
// life the blob belongs to.
constexpr WireField<GroupInfoState> kGroupInfoFields[] = {field<&GroupInfoState::generation>("generation"),
                                                          field<&GroupInfoState::epoch>("epoch"),
                                                          field<&GroupInfoState::group_info>("group_info")};
constexpr api::WireRecord<GroupInfoState> kGroupInfo{"struct GroupInfoState", kGroupInfoFields};

// Both values are sent, so a reader can see how far apart they are. Exchanging the two key texts
// would still compile and would reverse their meaning.
constexpr WireField<CommitHole> kHoleFields[] = {field<&CommitHole::found>("found"),
                                                 field<&CommitHole::expected>("expected")};
constexpr api::WireRecord<CommitHole> kHole{"struct CommitHole", kHoleFields};

// A commit is placed by generation, epoch and seq together. Keep all three when copying or
// comparing commits, since an epoch number alone does not say which generation it belongs to.
constexpr WireField<CommitWire> kCommitFields[] = {
    field<&CommitWire::generation>("generation"),       field<&CommitWire::epoch>("epoch"),
    field<&CommitWire::seq>("seq"),                     field<&CommitWire::sender_id>("sender_id"),
    field<&CommitWire::commit>("commit"),               field<&CommitWire::added_user_id>("added_user_id"),
    field<&CommitWire::added_device_ids>("added_device_ids"), field<&CommitWire::created_at>("created_at")};
constexpr api::WireRecord<CommitWire> kCommit{"struct CommitWire", kCommitFields};

// The row carries two separate signature keys, mls_signature_pub and mls_signature_pub_pq. It also
// has revoked_at, so the presence of a row does not by itself mean that the device is current.
constexpr WireField<DeviceCertRow> kDeviceCertRowFields[] = {
    field<&DeviceCertRow::device_id>("device_id"),
    field<&DeviceCertRow::device_cert>("device_cert"),
    field<&DeviceCertRow::cert_issued_at>("cert_issued_at"),
    field<&DeviceCertRow::cert_identity_version>("cert_identity_version"),
    field<&DeviceCertRow::mls_signature_pub>("mls_signature_pub"),
    field<&DeviceCertRow::mls_signature_pub_pq>("mls_signature_pub_pq"),
    field<&DeviceCertRow::revoked_at>("revoked_at")};
constexpr api::WireRecord<DeviceCertRow> kDeviceCertRow{"struct DeviceCertRow", kDeviceCertRowFields};

// The account key sits beside the devices it belongs to, so the certificates in those rows arrive
// together with the identity they are read against.
constexpr WireField<AddedIdentity> kAddedIdentityFields[] = {
    field<&AddedIdentity::user_id>("user_id"), field<&AddedIdentity::account_id_pub>("account_id_pub"),
    field<&AddedIdentity::devices>("devices")};
constexpr api::WireRecord<AddedIdentity> kAddedIdentity{"struct AddedIdentity", kAddedIdentityFields};

// Only commits and added_identities are marked Absent::or_default. An answer that leaves out
// "commits" therefore reads as that member's default value, and a caller cannot tell it from one
// that sent the default explicitly.
constexpr WireField<ConversationState> kStateFields[] = {
    field<&ConversationState::conversation_id>("conversation_id"),
    field<&ConversationState::authorized>("authorized"),
    field<&ConversationState::group_info>("group_info"),
    field<&ConversationState::welcome_pending>("welcome_pending"),
    field<&ConversationState::head>("head"),
    field<&ConversationState::head_generation>("head_generation"),
    field<&ConversationState::generation>("generation"),
    field<&ConversationState::commits>("commits", Absent::or_default),
    field<&ConversationState::hole>("hole"),
    field<&ConversationState::pruned_below>("pruned_below"),
    field<&ConversationState::commit_at_epoch>("commit_at_epoch"),
    field<&ConversationState::is_member>("is_member"),
    field<&ConversationState::device_registered>("device_registered"),
    field<&ConversationState::device_registered_at>("device_registered_at"),
    field<&ConversationState::member_since>("member_since"),
    field<&ConversationState::added_identities>("added_identities", Absent::or_default)};
constexpr api::WireRecord<ConversationState> kState{"struct ConversationState", kStateFields};

constexpr WireField<ConversationStateResponse> kConversationStateResponseFields[] = {
    field<&ConversationStateResponse::states>("states")};
constexpr api::WireRecord<ConversationStateResponse> kConversationStateResponse{"struct ConversationStateResponse", kConversationStateResponseFields};

constexpr WireField<DevicePair> kPairFields[] = {field<&DevicePair::user_id>("user_id"),
                                                 field<&DevicePair::device_id>("device_id")};
constexpr api::WireRecord<DevicePair> kPair{"struct DevicePair", kPairFields};

// ds_registered_devices and ds_roster_identities both send this body, so a changed key or an added
// field alters both requests.
constexpr WireField<UserIdsRequest> kUserIdsFields[] = {field<&UserIdsRequest::user_ids>("user_ids")};
constexpr api::WireRecord<UserIdsRequest> kUserIds{"struct UserIdsRequest", kUserIdsFields};

// The answer is one flat set of user and device pairs, not devices grouped under a user; a caller
// that wants them per user has to group them.
constexpr WireField<RegisteredDevicesResponse> kRegisteredFields[] = {
    field<&RegisteredDevicesResponse::pairs>("pairs")};
constexpr api::WireRecord<RegisteredDevicesResponse> kRegistered{"struct RegisteredDevicesResponse",
                                                                 kRegisteredFields};

constexpr WireField<RosterIdentitiesResponse> kRosterFields[] = {
    field<&RosterIdentitiesResponse::identities>("identities")};
constexpr api::WireRecord<RosterIdentitiesResponse> kRoster{"struct RosterIdentitiesResponse", kRosterFields};

// The welcome's own id is separate from conversation_id, so two welcomes for one conversation can
// still be told apart.
constexpr WireField<PendingWelcome> kWelcomeFields[] = {field<&PendingWelcome::id>("id"),
                                                        field<&PendingWelcome::welcome>("welcome"),
                                                        field<&PendingWelcome::conversation_id>("conversation_id")};
constexpr api::WireRecord<PendingWelcome> kWelcome{"struct PendingWelcome", kWelcomeFields};

// Besides the welcomes, the answer reports on the key package supply, so a caller can learn that
// it is running low from the same fetch.
constexpr WireField<FetchWelcomesResponse> kWelcomesFields[] = {
    field<&FetchWelcomesResponse::welcomes>("welcomes"),
    field<&FetchWelcomesResponse::unclaimed_key_packages>("unclaimed_key_packages"),
    field<&FetchWelcomesResponse::has_last_resort_key_package>("has_last_resort_key_package")};
constexpr api::WireRecord<FetchWelcomesResponse> kWelcomes{"struct FetchWelcomesResponse", kWelcomesFields};

constexpr WireField<SecurityEventBody> kEventFields[] = {
    field<&SecurityEventBody::kind>("kind"), field<&SecurityEventBody::device_id>("device_id"),
    field<&SecurityEventBody::metadata>("metadata"), field<&SecurityEventBody::user_id>("user_id")};
constexpr api::WireRecord<SecurityEventBody> kEvent{"struct SecurityEventBody", kEventFields};

}  // namespace

// Types that are no request or answer of their own, such as CommitWire, have an overload as well.
// A new wire type needs its field table, its record and its overload added together.
const api::WireRecord<ConversationStateQuery>& wire_record(std::type_identity<ConversationStateQuery>) {
  return kQuery;
}
const api::WireRecord<ConversationStateRequest>& wire_record(std::type_identity<ConversationStateRequest>) {
  return kConversationStateRequest;
}
const api::WireRecord<GroupInfoState>& wire_record(std::type_identity<GroupInfoState>) { return kGroupInfo; }
const api::WireRecord<CommitHole>& wire_record(std::type_identity<CommitHole>) { return kHole; }
const api::WireRecord<CommitWire>& wire_record(std::type_identity<CommitWire>) { return kCommit; }
const api::WireRecord<DeviceCertRow>& wire_record(std::type_identity<DeviceCertRow>) { return kDeviceCertRow; }
const api::WireRecord<AddedIdentity>& wire_record(std::type_identity<AddedIdentity>) { return kAddedIdentity; }
const api::WireRecord<ConversationState>& wire_record(std::type_identity<ConversationState>) { return kState; }
const api::WireRecord<ConversationStateResponse>& wire_record(std::type_identity<ConversationStateResponse>) {
  return kConversationStateResponse;
}
const api::WireRecord<DevicePair>& wire_record(std::type_identity<DevicePair>) { return kPair; }
const api::WireRecord<UserIdsRequest>& wire_record(std::type_identity<UserIdsRequest>) { return kUserIds; }
const api::WireRecord<RegisteredDevicesResponse>& wire_record(std::type_identity<RegisteredDevicesResponse>) {
  return kRegistered;
}
const api::WireRecord<RosterIdentitiesResponse>& wire_record(std::type_identity<RosterIdentitiesResponse>) {
  return kRoster;
}
const api::WireRecord<PendingWelcome>& wire_record(std::type_identity<PendingWelcome>) { return kWelcome; }
const api::WireRecord<FetchWelcomesResponse>& wire_record(std::type_identity<FetchWelcomesResponse>) {
  return kWelcomes;
}
const api::WireRecord<SecurityEventBody>& wire_record(std::type_identity<SecurityEventBody>) { return kEvent; }

// Sends nothing: the caller supplies both the path and the body text, and the path goes to
// decode_answer with the body. Being an ordinary function, it can run on stored text without an
// executor.
CoreResult<FetchWelcomesResponse> decode_fetch_welcomes_response(std::string_view path, std::string_view body) {
  // The lambda captures nothing and only fixes the record type; a failed read is signalled through
  // the flag, because the returned record cannot carry an error.
  return decode_answer<FetchWelcomesResponse>(path, body, [](const api::JsonValue& value, bool& failed) {
    return read_answer_record<FetchWelcomesResponse>(value, failed);
  });
}

// The request is taken by value, so it lives in the coroutine frame and does not depend on the
// caller's copy once the call is suspended.
asio::awaitable<CoreResult<ConversationStateResponse>> ds_conversation_state(std::shared_ptr<AppState> state,
                                                                             ConversationStateRequest request) {
  // The class is Read although a JSON body is sent, because the request asks for state and does
  // not change it. Passing state as a copy keeps AppState alive in this frame until the answer
  // arrives.
  auto read_call = ds_read_record<ConversationStateResponse>(state, std::string(kConversationStatePath),
                                                             RequestClass::Read, api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

// An error from ds_read_record is passed on unchanged, so callers see the same error whether the
// request or the decoding failed there.
asio::awaitable<CoreResult<RegisteredDevicesResponse>> ds_registered_devices(std::shared_ptr<AppState> state,
                                                                             UserIdsRequest request) {
  auto read_call = ds_read_record<RegisteredDevicesResponse>(state, std::string(kRegisteredDevicesPath),
                                                             RequestClass::Read, api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

// Takes the same request type as ds_registered_devices but a different path and answer type; the
// template argument and the path must be changed as a pair.
asio::awaitable<CoreResult<RosterIdentitiesResponse>> ds_roster_identities(std::shared_ptr<AppState> state,
                                                                           UserIdsRequest request) {
  auto read_call = ds_read_record<RosterIdentitiesResponse>(state, std::string(kRosterIdentitiesPath),
                                                            RequestClass::Read, api::to_wire_json(request));
  co_return co_await std::move(read_call);
}

// Success carries no value, only the absence of an error, so a caller learns nothing about what
// the service stored.
asio::awaitable<CoreResult<void>> ds_post_security_event(std::shared_ptr<AppState> state, SecurityEventBody body) {
  // Marked Write because it adds a record on the service, unlike the Read calls above.
  auto post_call = ds_post_only(state, std::string(kSecurityEventsPath), RequestClass::Write, api::to_wire_json(body));
  co_return co_await std::move(post_call);
}

}  // namespace venlox::core
