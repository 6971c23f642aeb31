#include "venlox/engine/pin/auto_lock.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/engine/pin/lock.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;

constexpr std::array<std::uint32_t, 4> kAutoLockMinutes = {1, 5, 15, 60};

// Whether locking must wait: while a voice call runs the account stays unlocked. Calls are
// not in this build yet, so nothing holds the lock off.
bool must_wait(core::AppState& /*state*/) { return false; }

asio::awaitable<void> sleep_for(std::chrono::nanoseconds period) {
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> auto_lock_timer(std::shared_ptr<core::ProcessContext> process, std::uint64_t generation) {
  auto& record = process->auto_lock();
  for (;;) {
    if (record.generation.load() != generation) co_return;
    std::optional<std::chrono::milliseconds> timeout;
    {
      std::lock_guard lock(record.settings_lock);
      timeout = record.timeout;
    }
    if (!timeout) co_return;
    const auto idle = std::chrono::steady_clock::now() - core::last_user_activity(process->startup());
    std::shared_ptr<core::AppState> target;
    {
      std::lock_guard lock(record.target_lock);
      target = record.target.lock();
    }
    if (!target) co_return;
    if (must_wait(*target)) {
      co_await sleep_for(*timeout);
      continue;
    }
    if (idle >= *timeout) {
      auto lock_call = lock(target);
      co_await std::move(lock_call);
      if (auto notifier = core::auto_lock_notifier(process->startup())) (*notifier)();
      core::record_user_activity(process->startup());
      co_return;
    }
    co_await sleep_for(*timeout - idle);
  }
}

}  // namespace

core::CoreResult<void> set_auto_lock_timeout(std::shared_ptr<core::AppState> state,
                                             std::optional<std::uint32_t> minutes) {
  if (minutes && std::find(kAutoLockMinutes.begin(), kAutoLockMinutes.end(), *minutes) == kAutoLockMinutes.end()) {
    return std::unexpected(core::CoreError::message(fmt::format("unsupported auto-lock timeout: {} minutes", *minutes)));
  }
  auto& record = state->process().auto_lock();
  {
    std::lock_guard lock(record.target_lock);
    record.target = state;
  }
  {
    std::lock_guard lock(record.settings_lock);
    record.timeout = minutes ? std::optional(record.minute * *minutes) : std::nullopt;
  }
  core::record_user_activity(state->process().startup());
  const std::uint64_t generation = record.generation.fetch_add(1) + 1;
  if (minutes) {
    core::spawn_task(state->executor(), [process = state->process_handle(), generation]() {
      return auto_lock_timer(process, generation);
    });
  }
  return {};
}

void report_user_activity(core::ProcessContext& process) { core::record_user_activity(process.startup()); }

}  // namespace venlox::engine
