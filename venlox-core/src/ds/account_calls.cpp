/*
 * Describes the JSON form of account and device records and sends the requests that use them.
 * Constant field tables tie struct members to JSON keys, and wire_record hands the matching table
 * to the generic readers and writers by type. The calls build a body, post it to a fixed path and
 * then decode the answer or report only success or failure. Errors travel back as CoreResult
 * values, and the first one ends a call. The account status request alone picks its way of sending
 * by whether the local database is open.
 */
#include "venlox/core/ds/account_calls.hpp"

#include "venlox/api/wire_record_partial.hpp"
#include "venlox/api/wire_field_when.hpp"
#include "venlox/core/ds/auth_calls.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/core/http_status.hpp"
#include "post_labels.hpp"

namespace venlox::core {

namespace {
constexpr std::string_view kAccountStatusPath = "/v1/read/account-status";
constexpr std::string_view kRevokePath = "/v1/devices/revoke";
constexpr std::string_view kDevicesPath = "/v1/read/devices";
constexpr std::string_view kResignPath = "/v1/devices/resign";
constexpr std::string_view kRegisterPath = "/v1/auth/register-device";

using api::WireField;
using api::WireForms;
using api::field;

// The quoted names are the JSON keys, so changing one changes what is sent or understood, whatever
// the member is called. Tables and records are namespace constants and last as long as the
// program, which keeps the references returned by wire_record valid.
constexpr WireField<UserIdRequest> kUserIdFields[] = {field<&UserIdRequest::user_id>("user_id")};
constexpr api::WireRecord<UserIdRequest> kUserIdRequest{"struct UserIdRequest", kUserIdFields};

// Only user_id has to be present when this record is read; the other two fall back to their
// defaults.
constexpr WireField<DevicesQuery> kDevicesQueryFields[] = {
    field<&DevicesQuery::user_id>("user_id"), field<&DevicesQuery::device_ids>("device_ids", api::Absent::or_default),
    field<&DevicesQuery::include_revoked>("include_revoked", api::Absent::or_default)};
constexpr api::WireRecord<DevicesQuery> kDevicesQuery{"struct DevicesQuery", kDevicesQueryFields};

// The record below may also arrive as an array, where values carry no keys. Treat the order of
// these entries as part of the format and do not rearrange them.
constexpr WireField<DeviceRow> kDeviceRowFields[] = {
    field<&DeviceRow::device_id>("device_id"),
    field<&DeviceRow::device_name>("device_name"),
    field<&DeviceRow::created_at>("created_at"),
    field<&DeviceRow::last_seen>("last_seen"),
    field<&DeviceRow::revoked_at>("revoked_at"),
    field<&DeviceRow::device_cert>("device_cert"),
    field<&DeviceRow::cert_issued_at>("cert_issued_at"),
    field<&DeviceRow::cert_identity_version>("cert_identity_version"),
    field<&DeviceRow::mls_signature_pub>("mls_signature_pub"),
    field<&DeviceRow::mls_signature_pub_pq>("mls_signature_pub_pq")};
constexpr api::WireRecord<DeviceRow> kDeviceRow{"struct DeviceRow", kDeviceRowFields, WireForms::object_or_array};

constexpr WireField<DevicesResponse> kDevicesResponseFields[] = {field<&DevicesResponse::devices>("devices")};
constexpr api::WireRecord<DevicesResponse> kDevicesResponse{"struct DevicesResponse", kDevicesResponseFields,
                                                            WireForms::object_or_array};

constexpr WireField<ResignCertEntry> kResignEntryFields[] = {
    field<&ResignCertEntry::device_id>("device_id"), field<&ResignCertEntry::device_cert>("device_cert"),
    field<&ResignCertEntry::cert_issued_at>("cert_issued_at"),
    field<&ResignCertEntry::cert_identity_version>("cert_identity_version")};
constexpr api::WireRecord<ResignCertEntry> kResignEntry{"struct ResignCertEntry", kResignEntryFields};

constexpr WireField<ResignDeviceCertsRequest> kResignFields[] = {field<&ResignDeviceCertsRequest::certs>("certs"),
                                                                 field<&ResignDeviceCertsRequest::user_id>("user_id")};
constexpr api::WireRecord<ResignDeviceCertsRequest> kResignRequest{"struct ResignDeviceCertsRequest", kResignFields};

constexpr WireField<AccountStatus> kAccountStatusFields[] = {
    field<&AccountStatus::user_id>("user_id"), field<&AccountStatus::identity_version>("identity_version"),
    field<&AccountStatus::email>("email"), field<&AccountStatus::username>("username"),
    field<&AccountStatus::account_id_pub>("account_id_pub")};
constexpr api::WireRecord<AccountStatus> kAccountStatus{"struct AccountStatus", kAccountStatusFields, WireForms::object_or_array};

constexpr WireField<AccountStatusResponse> kStatusResponseFields[] = {field<&AccountStatusResponse::account>("account")};
constexpr api::WireRecord<AccountStatusResponse> kStatusResponse{"struct AccountStatusResponse", kStatusResponseFields,
                                                                 WireForms::object_or_array};

constexpr WireField<RevokeDeviceRequest> kRevokeFields[] = {field<&RevokeDeviceRequest::device_id>("device_id"),
                                                            field<&RevokeDeviceRequest::user_id>("user_id")};
constexpr api::WireRecord<RevokeDeviceRequest> kRevokeRequest{"struct RevokeDeviceRequest", kRevokeFields};

// Decides whether device_name is written: only an answer with status "ok" carries it, so a
// "not_found" answer is written as its status alone. The reading side makes the same distinction
// in parse_device_revoked.
bool revoked(const DeviceRevokedAnswer& answer) { return answer.status == "ok"; }
constexpr WireField<DeviceRevokedAnswer> kRevokedAnswerFields[] = {
    field<&DeviceRevokedAnswer::status>("status"),
    api::field_written_when<&DeviceRevokedAnswer::device_name, &revoked>("device_name")};
constexpr api::WireRecord<DeviceRevokedAnswer> kRevokedAnswer{"struct DeviceRevokedAnswer", kRevokedAnswerFields};

constexpr WireField<RegisterDeviceRequest> kRegisterDeviceRequestFields[] = {
    field<&RegisterDeviceRequest::device_id>("device_id"), field<&RegisterDeviceRequest::device_name>("device_name")};
constexpr api::WireRecord<RegisterDeviceRequest> kRegisterRequest{"struct RegisterDeviceRequest", kRegisterDeviceRequestFields};

constexpr WireField<PushTokenRelease> kPushTokenReleaseFields[] = {field<&PushTokenRelease::token>("token"),
                                                                  field<&PushTokenRelease::user_id>("user_id")};
constexpr api::WireRecord<PushTokenRelease> kPushTokenRelease{"struct PushTokenRelease", kPushTokenReleaseFields};

constexpr WireField<WithdrawalEntry> kWithdrawalFields[] = {field<&WithdrawalEntry::message_id>("message_id"),
                                                            field<&WithdrawalEntry::delete_token>("delete_token")};
constexpr api::WireRecord<WithdrawalEntry> kWithdrawal{"struct WithdrawalEntry", kWithdrawalFields};

// A withdraw that still has its default value is left out, so such a request is written with
// user_id as its only key.
constexpr WireField<AccountDeleteRequest> kAccountDeleteFields[] = {
    field<&AccountDeleteRequest::user_id>("user_id"),
    api::field_left_out_when_default<&AccountDeleteRequest::withdraw>("withdraw")};
constexpr api::WireRecord<AccountDeleteRequest> kAccountDelete{"struct AccountDeleteRequest", kAccountDeleteFields};

// The token of the first session slot, else the second's.
asio::awaitable<std::optional<SecretText>> session_token(std::shared_ptr<AppState> state) {
  // The second slot is read only when the first is empty. With both empty the result is empty too,
  // and the caller has to handle that.
  auto first = co_await state->ds().otp_session.get();
  if (first) co_return first;
  co_return co_await state->ds().device_flow_session.get();
}
}  // namespace

// The std::type_identity argument carries no data; it only selects the overload at compile time,
// so a table can be looked up before any object of the type exists. A new record needs its fields,
// its record constant and an overload here.
const api::WireRecord<UserIdRequest>& wire_record(std::type_identity<UserIdRequest>) { return kUserIdRequest; }
const api::WireRecord<AccountStatus>& wire_record(std::type_identity<AccountStatus>) { return kAccountStatus; }
const api::WireRecord<PushTokenRelease>& wire_record(std::type_identity<PushTokenRelease>) { return kPushTokenRelease; }
const api::WireRecord<WithdrawalEntry>& wire_record(std::type_identity<WithdrawalEntry>) { return kWithdrawal; }
const api::WireRecord<AccountDeleteRequest>& wire_record(std::type_identity<AccountDeleteRequest>) {
  return kAccountDelete;
}
const api::WireRecord<DevicesQuery>& wire_record(std::type_identity<DevicesQuery>) { return kDevicesQuery; }
const api::WireRecord<DeviceRow>& wire_record(std::type_identity<DeviceRow>) { return kDeviceRow; }
const api::WireRecord<DevicesResponse>& wire_record(std::type_identity<DevicesResponse>) { return kDevicesResponse; }
const api::WireRecord<ResignCertEntry>& wire_record(std::type_identity<ResignCertEntry>) { return kResignEntry; }
const api::WireRecord<ResignDeviceCertsRequest>& wire_record(std::type_identity<ResignDeviceCertsRequest>) {
  return kResignRequest;
}
const api::WireRecord<AccountStatusResponse>& wire_record(std::type_identity<AccountStatusResponse>) {
  return kStatusResponse;
}
const api::WireRecord<RevokeDeviceRequest>& wire_record(std::type_identity<RevokeDeviceRequest>) {
  return kRevokeRequest;
}
const api::WireRecord<DeviceRevokedAnswer>& wire_record(std::type_identity<DeviceRevokedAnswer>) {
  return kRevokedAnswer;
}
const api::WireRecord<RegisterDeviceRequest>& wire_record(std::type_identity<RegisterDeviceRequest>) {
  return kRegisterRequest;
}

api::ordered_json to_json(const UserIdRequest& request) { return api::to_wire_json(request); }

// Gives the template a plain function name that ds_read_account_status can pass to decode_answer.
// A bad value is reported through failed, not by the return value.
AccountStatusResponse read_account_status_response(const api::JsonValue& value, bool& failed) {
  return read_answer_record<AccountStatusResponse>(value, failed);
}

// Chooses the way of sending: ds_post when the local database is open, otherwise ds_post_session
// with a stored session token. This lets the request be made before sign-in is complete. With
// neither a database nor a token it fails without sending anything.
asio::awaitable<CoreResult<net::HttpResponse>> ds_post_auto(std::shared_ptr<AppState> state, std::string path,
                                                            api::ordered_json request) {
  bool database_open = false;
  {
    // Only the flag leaves this block. The guard is released at its end, so the database mutex is
    // not held while the request is on the network. The flag is a snapshot of that moment.
    auto guard = co_await state->db()->mutex.lock();
    database_open = state->db()->connection.has_value();
  }
  if (database_open) {
    auto body = write_request_body(request, "ds_post");
    if (!body) co_return std::unexpected(std::move(body.error()));
    // An asio awaitable starts only when it is awaited, so this line just prepares the call. The
    // path and the state are held by this coroutine's frame, which outlives the awaited call.
    auto ds_post_call = ds_post(std::move(*body), state, path, RequestClass::Read);
    co_return co_await std::move(ds_post_call);
  }
  auto session_token_call = session_token(state);
  auto token = co_await std::move(session_token_call);
  // Checked before the body is written, so the user gets this advice and not an error from a
  // request that had no token to send.
  if (!token) {
    co_return std::unexpected(CoreError::message(
        "not signed in and no verified-email session \u2014 verify your email again, then retry"));
  }
  auto body = write_request_body(request, "ds_post_session");
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The token is moved because it is not needed here again; it is known to be present at this
  // point.
  auto ds_post_session_call = ds_post_session(std::move(*body), state, path, kDsPostSessionLabel, std::move(token));
  co_return co_await std::move(ds_post_session_call);
}

// Runs four steps in a row: post, check the HTTP status, read the body as text, decode it. Each
// step takes over the result of the one before by move, so a response must not be used again after
// it has been passed on.
asio::awaitable<CoreResult<AccountStatusResponse>> ds_read_account_status(std::shared_ptr<AppState> state,
                                                                           std::string user_id) {
  const std::string path(kAccountStatusPath);
  const UserIdRequest request{.user_id = user_id};
  auto post_call = ds_post_auto(state, path, to_json(request));
  auto response = co_await std::move(post_call);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The status is checked before the body is decoded, so an HTTP error is not mistaken for a
  // malformed account record.
  auto ds_response_check_status_call = ds_response_check_status(std::move(*response), path, kDsPostLabel);
  auto checked = co_await std::move(ds_response_check_status_call);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto read_answer_text_call = read_answer_text(std::move(*checked), path);
  auto text = co_await std::move(read_answer_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return decode_answer<AccountStatusResponse>(path, *text, read_account_status_response);
}

// Separates three cases. "ok" gives the device's name, "not_found" is a proper answer of its own,
// and an unreadable body or another status gives nullopt. For example, {"status":"gone"} ends as
// nullopt, which ds_revoke_device turns into a decoding error.
std::optional<DeviceRevoked> parse_device_revoked(std::string_view body) {
  const auto answer = api::read_wire_text<DeviceRevokedAnswer>(body);
  if (!answer) return std::nullopt;
  if (answer->status == "not_found") return DeviceRevoked(DeviceRevokedNotFound{});
  if (answer->status != "ok") return std::nullopt;
  return DeviceRevoked(DeviceRevokedOk{.device_name = answer->device_name});
}

api::ordered_json to_json(const RevokeDeviceRequest& request) { return api::to_wire_json(request); }

// Success here means that the server gave an answer that was understood, not that a device was
// revoked: the result can also hold DeviceRevokedNotFound, so callers must look at which
// alternative it is.
asio::awaitable<CoreResult<DeviceRevoked>> ds_revoke_device(std::shared_ptr<AppState> state,
                                                             RevokeDeviceRequest request) {
  const std::string path(kRevokePath);
  api::ordered_json body = to_json(request);
  auto ds_typed_read_text_call = ds_typed_read_text(state, path, RequestClass::Write, std::move(body));
  auto text = co_await std::move(ds_typed_read_text_call);
  if (!text) co_return std::unexpected(std::move(text.error()));
  auto revoked = parse_device_revoked(*text);
  // An unreadable body and an unknown status give the same error, since the parser does not tell
  // them apart.
  if (!revoked) co_return std::unexpected(ds_decode_error(kRevokePath, kBodyDecodingError));
  co_return std::move(*revoked);
}

// Sends the query and unwraps the list from its enclosing record, so callers never see
// DevicesResponse. An empty list is a success, not an error.
asio::awaitable<CoreResult<std::vector<DeviceRow>>> ds_read_devices(std::shared_ptr<AppState> state,
                                                                     DevicesQuery query) {
  auto read_call =
      ds_read_record<DevicesResponse>(state, std::string(kDevicesPath), RequestClass::Read, api::to_wire_json(query));
  auto answer = co_await std::move(read_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::move(answer->devices);
}

// Sent as a write, and only success or failure comes back: nothing from the answer's body is
// handed to the caller.
asio::awaitable<CoreResult<void>> ds_resign_device_certs(std::shared_ptr<AppState> state,
                                                         ResignDeviceCertsRequest request) {
  auto post_call = ds_post_only(state, std::string(kResignPath), RequestClass::Write, api::to_wire_json(request));
  co_return co_await std::move(post_call);
}

api::ordered_json to_json(const RegisterDeviceRequest& request) { return api::to_wire_json(request); }

// The caller supplies the session. Unlike ds_post_auto, this neither looks in the session slots
// nor checks that a token is present; an empty session is passed on as it is.
asio::awaitable<CoreResult<void>> ds_register_device(std::shared_ptr<AppState> state,
                                                     std::optional<SecretText> session,
                                                     RegisterDeviceRequest request) {
  const std::string path(kRegisterPath);
  // The body is written before the session is moved away, so a request that cannot be serialised
  // ends here with nothing sent.
  auto body = write_request_body(to_json(request), "ds_post_session");
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto ds_post_session_only_call = ds_post_session_only(state, path, std::move(session), std::move(*body));
  co_return co_await std::move(ds_post_session_only_call);
}

}  // namespace venlox::core
