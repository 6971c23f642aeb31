#pragma once
// The account and its devices at the delivery service: the account-status read (device-
// signed once the account database is open, by session token before), device revocation
// and device registration.
#include <optional>
#include <string>
#include <variant>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

api::ordered_json to_json(const UserIdRequest& request);

AccountStatusResponse read_account_status_response(const api::JsonValue& value, bool& failed);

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
std::optional<DeviceRevoked> parse_device_revoked(std::string_view body);

api::ordered_json to_json(const RevokeDeviceRequest& request);

// POST /v1/devices/revoke, class Write.
asio::awaitable<CoreResult<DeviceRevoked>> ds_revoke_device(std::shared_ptr<AppState> state,
                                                             RevokeDeviceRequest request);

api::ordered_json to_json(const RegisterDeviceRequest& request);

// POST /v1/auth/register-device under the session token (none: no session header).
asio::awaitable<CoreResult<void>> ds_register_device(std::shared_ptr<AppState> state,
                                                     std::optional<std::string> session,
                                                     RegisterDeviceRequest request);

}  // namespace venlox::core
