#pragma once
// Whether the device signed in now is the one the delivery service declared revoked.
#include <memory>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

// True when the revoked-device record holds (the accounts index's last active user, this
// device's id). An unreadable index or a missing id answers false.
asio::awaitable<bool> is_current_device_revoked(std::shared_ptr<AppState> state);

// The delivery service no longer counts `device_id` in `user_id`'s account: recorded when
// that is this device of the active account (the accounts index's last active user), with
// the log line naming `seen_at`. True when the pair is (now) recorded.
asio::awaitable<bool> note_current_device_revoked(std::shared_ptr<AppState> state, std::string user_id,
                                                  std::string device_id, std::string seen_at);

}  // namespace venlox::core
