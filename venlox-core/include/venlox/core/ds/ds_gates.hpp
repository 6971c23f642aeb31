#pragma once
// The process-wide gates in front of every delivery-service request (a blocked client
// policy, the server identity) and the recording of an upgrade-required answer.
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

// UpgradeRequired when a blocked policy is recorded; then the server identity gate.
asio::awaitable<CoreResult<void>> pass_ds_gates(std::shared_ptr<AppState> state);

// True when a 426 body was an accepted upgrade-required notice (now recorded as blocked).
bool accept_upgrade_required(AppState& state, std::string_view path, std::string_view body);

}  // namespace venlox::core
