#pragma once
// Whether the device signed in now is the one the delivery service declared revoked.
#include <memory>

#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

// True when the revoked-device record holds (the accounts index's last active user, this
// device's id). An unreadable index or a missing id answers false.
asio::awaitable<bool> is_current_device_revoked(std::shared_ptr<AppState> state);

}  // namespace venlox::core
