#pragma once
// The account and its devices at the delivery service: the account-status read (device-
// signed once the account database is open, by session token before), device revocation
// and device registration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

// The device list: an empty device-id list asks for every device of the user; revoked
// devices come only with `include_revoked`.
struct DevicesQuery {
  std::optional<std::string> user_id;
  std::vector<std::string> device_ids;
  bool include_revoked = false;
};

// One device of an account as the device list carries it. Present `revoked_at` means
// revoked; the certificate fields are present once the device was certified.
struct DeviceRow {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen;
  std::optional<std::string> revoked_at;
  std::optional<std::string> device_cert;
  std::optional<std::string> cert_issued_at;
  std::optional<std::int64_t> cert_identity_version;
  std::optional<std::string> mls_signature_pub;
  std::optional<std::string> mls_signature_pub_pq;
  friend bool operator==(const DeviceRow&, const DeviceRow&) = default;
};

struct DevicesResponse {
  std::vector<DeviceRow> devices;
};

// One certificate signed again under the current identity version; its issue time travels
// as decimal digits in a JSON string.
struct ResignCertEntry {
  std::string device_id;
  std::string device_cert;
  std::string cert_issued_at;
  std::int64_t cert_identity_version = 0;
};

struct ResignDeviceCertsRequest {
  std::vector<ResignCertEntry> certs;
  std::optional<std::string> user_id;
};

// The account's removal: the user, and the envelopes of its own that go with it, each with
// the token that proves its sender ("withdraw" left out when there is none).
inline constexpr std::string_view kAccountDeletePath = "/v1/account/delete";
struct WithdrawalEntry {
  std::string message_id;
  std::string delete_token;
  friend bool operator==(const WithdrawalEntry&, const WithdrawalEntry&) = default;
};
struct AccountDeleteRequest {
  std::string user_id;
  std::vector<WithdrawalEntry> withdraw;
};

// A device's push token handed back at sign-out, for the user it was registered for.
inline constexpr std::string_view kPushTokenReleasePath = "/v1/push-tokens/release";
struct PushTokenRelease {
  std::string token;
  std::optional<std::string> user_id;
};

const api::WireRecord<PushTokenRelease>& wire_record(std::type_identity<PushTokenRelease>);
const api::WireRecord<WithdrawalEntry>& wire_record(std::type_identity<WithdrawalEntry>);
const api::WireRecord<AccountDeleteRequest>& wire_record(std::type_identity<AccountDeleteRequest>);
const api::WireRecord<DevicesQuery>& wire_record(std::type_identity<DevicesQuery>);
const api::WireRecord<DeviceRow>& wire_record(std::type_identity<DeviceRow>);
const api::WireRecord<DevicesResponse>& wire_record(std::type_identity<DevicesResponse>);
const api::WireRecord<ResignCertEntry>& wire_record(std::type_identity<ResignCertEntry>);
const api::WireRecord<ResignDeviceCertsRequest>& wire_record(std::type_identity<ResignDeviceCertsRequest>);

api::ordered_json to_json(const UserIdRequest& request);

AccountStatusResponse read_account_status_response(const api::JsonValue& value, bool& failed);

// The automatic request style: device-signed while a local database is open, otherwise
// under the sign-in session token, otherwise "not signed in and no verified-email session
// — verify your email again, then retry". The answer whatever its status.
asio::awaitable<CoreResult<net::HttpResponse>> ds_post_auto(std::shared_ptr<AppState> state, std::string path,
                                                            api::ordered_json request);

// POST /v1/read/account-status.
asio::awaitable<CoreResult<AccountStatusResponse>> ds_read_account_status(std::shared_ptr<AppState> state,
                                                                           std::string user_id);

// The answer of a revocation: the device was revoked (with its name when known), or the
// server knows no such device.
struct DeviceRevokedOk {
  std::optional<std::string> device_name;
  friend bool operator==(const DeviceRevokedOk&, const DeviceRevokedOk&) = default;
};
struct DeviceRevokedNotFound {
  friend bool operator==(const DeviceRevokedNotFound&, const DeviceRevokedNotFound&) = default;
};
using DeviceRevoked = std::variant<DeviceRevokedOk, DeviceRevokedNotFound>;
// The answer as the service writes it: {"status": "ok", "device_name"} or
// {"status": "not_found"}.
struct DeviceRevokedAnswer {
  std::string status;
  std::optional<std::string> device_name;  // written only with "ok"
};
const api::WireRecord<DeviceRevokedAnswer>& wire_record(std::type_identity<DeviceRevokedAnswer>);
std::optional<DeviceRevoked> parse_device_revoked(std::string_view body);

api::ordered_json to_json(const RevokeDeviceRequest& request);

// POST /v1/devices/revoke, class Write.
asio::awaitable<CoreResult<DeviceRevoked>> ds_revoke_device(std::shared_ptr<AppState> state,
                                                             RevokeDeviceRequest request);

// POST /v1/read/devices: the user's devices in the service's order.
asio::awaitable<CoreResult<std::vector<DeviceRow>>> ds_read_devices(std::shared_ptr<AppState> state,
                                                                     DevicesQuery query);

// POST /v1/devices/resign, class Write: every certificate at once; the answer body is unread.
asio::awaitable<CoreResult<void>> ds_resign_device_certs(std::shared_ptr<AppState> state,
                                                         ResignDeviceCertsRequest request);

api::ordered_json to_json(const RegisterDeviceRequest& request);

// POST /v1/auth/register-device under the session token (none: no session header).
asio::awaitable<CoreResult<void>> ds_register_device(std::shared_ptr<AppState> state,
                                                     std::optional<SecretText> session,
                                                     RegisterDeviceRequest request);

}  // namespace venlox::core
