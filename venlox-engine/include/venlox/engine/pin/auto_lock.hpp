#pragma once
// Locking after a period without user activity: the interface chooses the period and
// reports activity; a timer task per arming locks the account and tells the interface
// ("auto-lock") once the idle time reaches the period. Only the latest arming acts.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine {

// 1, 5, 15 or 60 minutes, or none to switch auto-lock off; otherwise the error
// "unsupported auto-lock timeout: <minutes> minutes" and nothing changes.
core::CoreResult<void> set_auto_lock_timeout(std::shared_ptr<core::AppState> state,
                                             std::optional<std::uint32_t> minutes);

// The user did something: the idle time starts again.
void report_user_activity(core::ProcessContext& process);

// The monotonic clock the idle time is read on and the timer's wait. The program keeps the
// steady clock; a test drives both by hand. Without a sleep the timer waits on a steady timer.
struct AutoLockClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
};
// Puts the process's auto-lock on `clock` (a clock without `now` is the steady clock again).
void set_auto_lock_clock(const std::shared_ptr<core::ProcessContext>& process, AutoLockClock clock);

// What the idle timer asks of the account: whether it is busy (a voice call holds a room, or
// a join is under way), and the lock itself.
struct AutoLockHooks {
  std::shared_ptr<core::AppState> state;
};
boost::asio::awaitable<bool> autolock_is_busy(const AutoLockHooks& hooks);
boost::asio::awaitable<void> autolock_lock_now(const AutoLockHooks& hooks);

}  // namespace venlox::engine
