#pragma once
// Which screen the interface shows next: the PIN entry, the creation of a first PIN, or
// the application. Read from the accounts index, the state's unlocked keys and the
// keystore; nothing is changed.
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/keystore/user_entries.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

struct UnlockState {
  std::optional<std::string> last_active_user;
  bool is_unlocked = false;
  bool pin_set = false;
  bool device_unlock = false;
};

// {"last_active_user", "is_unlocked", "pin_set", "device_unlock"} in this order.
api::ordered_json unlock_state_json(const UnlockState& state);

// Whether a device-unlock record is well formed (version 1, flag 0 or 1) with its flag set.
bool device_unlock_enabled(crypto::ByteView duk_meta);

// Fails only when the keystore cannot read "pin_meta".
boost::asio::awaitable<core::CoreResult<UnlockState>> get_unlock_state(std::shared_ptr<core::AppState> state);

// The same over the given keystore entries.
boost::asio::awaitable<core::CoreResult<UnlockState>> get_unlock_state_with(std::shared_ptr<core::AppState> state,
                                                                            core::UserEntries& entries);

}  // namespace venlox::engine
