#pragma once
// The account's devices: the list the security page shows, whether this device still
// belongs to the account, and revoking another device (the service's refusal from then on,
// a security event, a notice on the user's inbox room and the removal of its group leaves).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

inline constexpr std::string_view kCannotRevokeCurrentDevice = "cannot revoke the current device \u2014 log out instead";
inline constexpr std::string_view kDeviceNotFoundForUser = "device not found for this user";

struct DeviceListItem {
  std::string device_id;
  std::optional<std::string> device_name;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen;
  bool is_current = false;
};

// {"device_id", "device_name", "created_at", "last_seen", "is_current"} per device, absent
// texts as null.
api::ordered_json device_list_json(const std::vector<DeviceListItem>& devices);

// The account's registered, unrevoked devices in the service's order, this one marked.
boost::asio::awaitable<core::CoreResult<std::vector<DeviceListItem>>> list_user_devices(
    std::shared_ptr<core::AppState> state, std::string user_id);

// Whether the service still lists this device for the account (true when no device id is
// known yet; false once the service refuses it as revoked, or lists the account without it,
// which records the device as revoked when the account is the active one).
boost::asio::awaitable<core::CoreResult<bool>> is_current_device_registered(std::shared_ptr<core::AppState> state,
                                                                            std::string user_id);

// Whether this device was removed from the active account: true as soon as it has seen the
// removal (a revoked-device answer, or the account's device list without it, in this run or
// an earlier one); otherwise the service is asked, as the registration check asks it. Never
// fails: a device that cannot ask (locked, offline) answers from what it has seen.
boost::asio::awaitable<bool> is_current_device_revoked(std::shared_ptr<core::AppState> state);

// A stored name ending in a platform marker ("(linux)" ...) read as the platform's words;
// any other name unchanged.
std::string friendly_device_name(std::string_view name);

// Revokes another device of the account. The event and the inbox notice never fail it; the
// leaf-removal pass runs after it answered.
boost::asio::awaitable<core::CoreResult<void>> revoke_device(std::shared_ptr<core::AppState> state,
                                                             std::string user_id, std::string device_id);

// Starts the pass that reconciles every conversation of the account so the revoked
// device's leaves are committed away; while one runs, a further start makes it run once more.
void start_leaf_removal_pass(std::shared_ptr<core::AppState> state, std::string user_id);

}  // namespace venlox::engine
