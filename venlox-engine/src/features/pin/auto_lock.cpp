#include "venlox/engine/pin/auto_lock.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/core.h>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/session_slots.hpp"
#include "venlox/engine/pin/lock.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine {

namespace {

namespace asio = boost::asio;

constexpr std::array<std::uint32_t, 4> kAutoLockMinutes = {1, 5, 15, 60};

// A clock put in place by hand keeps its own last activity, read on that clock.
struct HandClock {
  AutoLockClock clock;
  std::chrono::steady_clock::time_point last_activity;
};

// The run's hand-set clock, if a test put one in place.
struct HandClockSlot {
  std::mutex mutex;
  std::optional<HandClock> hand;
};

std::optional<HandClock> hand_clock(core::ProcessContext& process) {
  auto slot = core::process_slots_of<HandClockSlot>(process);
  std::lock_guard lock(slot->mutex);
  return slot->hand;
}

void note_activity(core::ProcessContext& process) {
  core::record_user_activity(process.startup());
  auto slot = core::process_slots_of<HandClockSlot>(process);
  std::lock_guard lock(slot->mutex);
  if (slot->hand) slot->hand->last_activity = slot->hand->clock.now();
}

std::chrono::steady_clock::duration idle_time(core::ProcessContext& process) {
  if (auto hand = hand_clock(process)) return hand->clock.now() - hand->last_activity;
  return std::chrono::steady_clock::now() - core::last_user_activity(process.startup());
}

asio::awaitable<void> sleep_for(core::ProcessContext& process, std::chrono::nanoseconds period) {
  if (auto hand = hand_clock(process); hand && hand->clock.sleep) {
    co_await hand->clock.sleep(period);
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, period);
  co_await timer.async_wait(asio::use_awaitable);
}

// The armed account is in a call or joining one. Held weakly: the process context outlives
// the accounts it opens, and a closed account is busy with nothing.
asio::awaitable<bool> account_in_call(std::weak_ptr<core::AppState> weak) {
  const AutoLockHooks hooks{weak.lock()};
  if (!hooks.state) co_return false;
  auto busy_call = autolock_is_busy(hooks);
  co_return co_await std::move(busy_call);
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
    const auto idle = idle_time(*process);
    std::shared_ptr<core::AppState> target;
    {
      std::lock_guard lock(record.target_lock);
      target = record.target.lock();
    }
    if (!target) co_return;
    // While a voice call runs (or is being joined) the account stays unlocked.
    const AutoLockHooks hooks{target};
    std::shared_ptr<const std::function<asio::awaitable<bool>()>> probe;
    {
      std::lock_guard lock(record.probe_lock);
      probe = record.voice_busy_probe;
    }
    bool busy = false;
    if (probe) {
      auto busy_call = (*probe)();
      busy = co_await std::move(busy_call);
    }
    if (busy) {
      co_await sleep_for(*process, *timeout);
      continue;
    }
    if (idle >= *timeout) {
      auto lock_call = autolock_lock_now(hooks);
      co_await std::move(lock_call);
      if (auto notifier = core::auto_lock_notifier(process->startup())) (*notifier)();
      note_activity(*process);
      co_return;
    }
    co_await sleep_for(*process, *timeout - idle);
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
  {
    auto probe = std::make_shared<const std::function<asio::awaitable<bool>()>>(
        [weak = std::weak_ptr<core::AppState>(state)] { return account_in_call(weak); });
    std::lock_guard lock(record.probe_lock);
    record.voice_busy_probe = std::move(probe);
  }
  note_activity(state->process());
  const std::uint64_t generation = record.generation.fetch_add(1) + 1;
  if (minutes) {
    core::spawn_task(state->executor(), [process = state->process_handle(), generation]() {
      return auto_lock_timer(process, generation);
    });
  }
  return {};
}

void report_user_activity(core::ProcessContext& process) { note_activity(process); }

void set_auto_lock_clock(const std::shared_ptr<core::ProcessContext>& process, AutoLockClock clock) {
  HandClock hand;
  if (!clock.now) {
    hand = HandClock{.clock = {.now = [] { return std::chrono::steady_clock::now(); }, .sleep = nullptr},
                     .last_activity = core::last_user_activity(process->startup())};
  } else {
    const auto now = clock.now();
    hand = HandClock{.clock = std::move(clock), .last_activity = now};
  }
  auto slot = core::process_slots_of<HandClockSlot>(*process);
  std::lock_guard lock(slot->mutex);
  slot->hand = std::move(hand);
}

asio::awaitable<bool> autolock_is_busy(const AutoLockHooks& hooks) {
  auto busy_call = voice::voice_session_busy(hooks.state);
  co_return co_await std::move(busy_call);
}

asio::awaitable<void> autolock_lock_now(const AutoLockHooks& hooks) {
  // The account's lock reports no failure of its own: a failed lock leaves it as it was.
  auto lock_call = lock(hooks.state);
  co_await std::move(lock_call);
}

}  // namespace venlox::engine
