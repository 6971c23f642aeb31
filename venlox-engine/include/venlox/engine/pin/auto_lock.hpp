#pragma once
// Locking after a period without user activity: the interface chooses the period and
// reports activity; a timer task per arming locks the account and tells the interface
// ("auto-lock") once the idle time reaches the period. Only the latest arming acts.
#include <cstdint>
#include <memory>
#include <optional>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// 1, 5, 15 or 60 minutes, or none to switch auto-lock off; otherwise the error
// "unsupported auto-lock timeout: <minutes> minutes" and nothing changes.
core::CoreResult<void> set_auto_lock_timeout(std::shared_ptr<core::AppState> state,
                                             std::optional<std::uint32_t> minutes);

// The user did something: the idle time starts again.
void report_user_activity(core::ProcessContext& process);

}  // namespace venlox::engine
