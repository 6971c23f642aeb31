#pragma once
// The batch check of members' account keys against this device's pins, which a membership
// pass runs before it trusts the identity rows. The safety subsystem that owns the pins
// and their warnings is not in this build; the step answers that, and the pass goes on
// with the identity directory's own pinning.
#include <memory>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::mls {

// "batch_check_and_pin_account_keys: not available in this build yet".
core::asio::awaitable<core::CoreResult<void>> batch_check_and_pin_account_keys(std::shared_ptr<core::AppState> state,
                                                                               std::vector<std::string> user_ids);

}  // namespace venlox::engine::mls
