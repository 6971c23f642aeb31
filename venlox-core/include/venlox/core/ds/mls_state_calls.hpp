#pragma once
// What the MLS engine asks the delivery service about groups and identities: how it sees
// one conversation's group (the conversation-state read), the devices users registered,
// the identity rows of users (account key and device certificates), the pending-welcome
// answer, and the security events the engine reports. The records are declared once and
// shared with the testbed; the calls send one device-signed POST each and decode the answer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "venlox/api/wire_record.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

inline constexpr std::string_view kConversationStatePath = "/v1/mls/conversation-state";
inline constexpr std::string_view kRegisteredDevicesPath = "/v1/read/registered-devices";
inline constexpr std::string_view kRosterIdentitiesPath = "/v1/read/roster-identities";
inline constexpr std::string_view kSecurityEventsPath = "/v1/security-events";

// ---- The conversation state ----

// One queried conversation. `since` asks for the commit log from that epoch on; null
// `generation` asks about the conversation as the service sees it.
struct ConversationStateQuery {
  std::string conversation_id;
  std::optional<std::int64_t> generation;
  std::optional<std::int64_t> since;
  bool want_group_info_blob = false;
  std::optional<std::int64_t> commit_at_epoch;
  friend bool operator==(const ConversationStateQuery&, const ConversationStateQuery&) = default;
};

struct ConversationStateRequest {
  std::vector<ConversationStateQuery> queries;
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
};

// The published GroupInfo (standard base64) and the position it was published at.
struct GroupInfoState {
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::optional<std::string> group_info;
  friend bool operator==(const GroupInfoState&, const GroupInfoState&) = default;
};

// The log expected the commit of epoch `expected` next but holds `found` instead.
struct CommitHole {
  std::int64_t found = 0;
  std::int64_t expected = 0;
  friend bool operator==(const CommitHole&, const CommitHole&) = default;
};

// One commit-log row; `commit` is the MLS commit message in standard base64.
struct CommitWire {
  std::int64_t generation = 0;
  std::int64_t epoch = 0;
  std::int64_t seq = 0;
  std::string sender_id;
  std::string commit;
  std::optional<std::string> added_user_id;
  std::optional<std::string> added_device_ids;
  std::string created_at;
  friend bool operator==(const CommitWire&, const CommitWire&) = default;
};

// One device of a user as the identity reads carry it: the certificate's signature and the
// two MLS signature keys it certifies (standard base64), its issue time as decimal text,
// the identity version that certified it, and when the device was revoked.
struct DeviceCertRow {
  std::string device_id;
  std::optional<std::string> device_cert;
  std::optional<std::string> cert_issued_at;
  std::optional<std::uint32_t> cert_identity_version;
  std::optional<std::string> mls_signature_pub;
  std::optional<std::string> mls_signature_pub_pq;
  std::optional<std::string> revoked_at;
  friend bool operator==(const DeviceCertRow&, const DeviceCertRow&) = default;
};

// A user's account key (the IdentityKey text form) and devices.
struct AddedIdentity {
  std::string user_id;
  std::optional<std::string> account_id_pub;
  std::vector<DeviceCertRow> devices;
  friend bool operator==(const AddedIdentity&, const AddedIdentity&) = default;
};

struct ConversationState {
  std::string conversation_id;
  bool authorized = false;
  std::optional<GroupInfoState> group_info;
  bool welcome_pending = false;
  std::int64_t head = 0;  // negative: no head
  std::int64_t head_generation = 0;
  std::int64_t generation = 0;
  std::vector<CommitWire> commits;
  std::optional<CommitHole> hole;
  std::optional<std::int64_t> pruned_below;
  std::optional<std::string> commit_at_epoch;
  std::optional<bool> is_member;
  std::optional<bool> device_registered;
  std::optional<std::string> device_registered_at;
  std::optional<std::string> member_since;
  std::vector<AddedIdentity> added_identities;
  friend bool operator==(const ConversationState&, const ConversationState&) = default;
};

struct ConversationStateResponse {
  std::vector<ConversationState> states;
};

// ---- Devices and identities of users ----

// A user id and a device id; a leaf's credential identity is "<user id>:<device id>".
struct DevicePair {
  std::string user_id;
  std::string device_id;
  friend bool operator==(const DevicePair&, const DevicePair&) = default;
  friend auto operator<=>(const DevicePair&, const DevicePair&) = default;
};

// {"user_ids": [...]}, the body of the registered-devices and roster-identities reads.
struct UserIdsRequest {
  std::vector<std::string> user_ids;
};

struct RegisteredDevicesResponse {
  std::vector<DevicePair> pairs;
};

struct RosterIdentitiesResponse {
  std::vector<AddedIdentity> identities;
};

// ---- Welcomes waiting for this device ----

struct PendingWelcome {
  std::string id;
  std::string welcome;  // the MLS Welcome, standard base64
  std::optional<std::string> conversation_id;
  friend bool operator==(const PendingWelcome&, const PendingWelcome&) = default;
};

struct FetchWelcomesResponse {
  std::vector<PendingWelcome> welcomes;
  std::optional<std::int64_t> unclaimed_key_packages;
  std::optional<bool> has_last_resort_key_package;
};

// ---- Security events ----

struct SecurityEventBody {
  std::string kind;
  std::optional<std::string> device_id;
  std::optional<std::string> metadata;
  std::optional<std::string> user_id;
  friend bool operator==(const SecurityEventBody&, const SecurityEventBody&) = default;
};

const api::WireRecord<ConversationStateQuery>& wire_record(std::type_identity<ConversationStateQuery>);
const api::WireRecord<ConversationStateRequest>& wire_record(std::type_identity<ConversationStateRequest>);
const api::WireRecord<GroupInfoState>& wire_record(std::type_identity<GroupInfoState>);
const api::WireRecord<CommitHole>& wire_record(std::type_identity<CommitHole>);
const api::WireRecord<CommitWire>& wire_record(std::type_identity<CommitWire>);
const api::WireRecord<DeviceCertRow>& wire_record(std::type_identity<DeviceCertRow>);
const api::WireRecord<AddedIdentity>& wire_record(std::type_identity<AddedIdentity>);
const api::WireRecord<ConversationState>& wire_record(std::type_identity<ConversationState>);
const api::WireRecord<ConversationStateResponse>& wire_record(std::type_identity<ConversationStateResponse>);
const api::WireRecord<DevicePair>& wire_record(std::type_identity<DevicePair>);
const api::WireRecord<UserIdsRequest>& wire_record(std::type_identity<UserIdsRequest>);
const api::WireRecord<RegisteredDevicesResponse>& wire_record(std::type_identity<RegisteredDevicesResponse>);
const api::WireRecord<RosterIdentitiesResponse>& wire_record(std::type_identity<RosterIdentitiesResponse>);
const api::WireRecord<PendingWelcome>& wire_record(std::type_identity<PendingWelcome>);
const api::WireRecord<FetchWelcomesResponse>& wire_record(std::type_identity<FetchWelcomesResponse>);
const api::WireRecord<SecurityEventBody>& wire_record(std::type_identity<SecurityEventBody>);

// The pending-welcome answer, or the decode error for `path`.
CoreResult<FetchWelcomesResponse> decode_fetch_welcomes_response(std::string_view path, std::string_view body);

// A typed read of the answer record T: write the request, send it, check the status and
// decode the body, with the delivery-service error texts of each step.
template <class T>
asio::awaitable<CoreResult<T>> ds_read_record(std::shared_ptr<AppState> state, std::string path,
                                              RequestClass request_class, api::ordered_json request) {
  auto read_call = ds_typed_read_text(state, path, request_class, std::move(request));
  auto text = co_await std::move(read_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<T>(path, *text, [](const api::JsonValue& value, bool& failed) {
    return read_answer_record<T>(value, failed);
  });
}

// POST /v1/mls/conversation-state (resent once after a connection failure): the answer as
// sent, every entry of `states`.
asio::awaitable<CoreResult<ConversationStateResponse>> ds_conversation_state(std::shared_ptr<AppState> state,
                                                                             ConversationStateRequest request);

// POST /v1/read/registered-devices (resent once after a connection failure).
asio::awaitable<CoreResult<RegisteredDevicesResponse>> ds_registered_devices(std::shared_ptr<AppState> state,
                                                                             UserIdsRequest request);

// POST /v1/read/roster-identities (resent once after a connection failure).
asio::awaitable<CoreResult<RosterIdentitiesResponse>> ds_roster_identities(std::shared_ptr<AppState> state,
                                                                           UserIdsRequest request);

// POST /v1/security-events, never resent; any 2xx is success and the body is not read.
asio::awaitable<CoreResult<void>> ds_post_security_event(std::shared_ptr<AppState> state, SecurityEventBody body);

}  // namespace venlox::core
