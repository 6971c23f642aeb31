/*
 * Serialises work on one conversation's MLS group. A caller first queues on an in-process mutex
 * kept for that conversation, then takes the wider state lock on the data directory, and gets both
 * back in one guard to keep while it touches the group. The order matters: a caller still waiting
 * its turn on a conversation does not yet hold the state lock.
 */
#include "venlox/engine/mls/group_lock.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"

namespace venlox::engine::mls {

namespace {

std::shared_ptr<core::AsyncMutex> conversation_lock(core::AppState& state, std::string_view conversation_id) {
  core::MlsSlots& slots = state.mls();
  // The find and the insert happen under one hold of the map's mutex; otherwise two first callers
  // could each make a mutex for the same id and run side by side.
  std::lock_guard lock(slots.group_locks_mutex);
  auto found = slots.group_locks.find(conversation_id);
  if (found != slots.group_locks.end()) return found->second;
  auto made = std::make_shared<core::AsyncMutex>(state.executor());
  slots.group_locks.emplace(std::string(conversation_id), made);
  return made;
}

}  // namespace

std::filesystem::path state_data_dir(core::AppState& state) { return state.paths().server_data_dir(); }

core::asio::awaitable<core::CoreResult<core::StateLock::Guard>> acquire_state_lock(core::AppState& state,
                                                                                    core::LockWaitClock clock) {
  auto dir = state_data_dir(state);
  auto taken = core::acquire_state_lock(state.state_lock(), std::move(dir), std::move(clock));
  co_return co_await std::move(taken);
}

core::asio::awaitable<core::CoreResult<GroupLockGuard>> with_group_lock(core::AppState& state,
                                                                        std::string conversation_id,
                                                                        core::LockWaitClock clock) {
  std::shared_ptr<core::AsyncMutex> lock = conversation_lock(state, conversation_id);
  // The clock starts before the first wait, so the logged time covers both locks.
  const auto started = clock.now();
  core::AsyncMutex::Guard turn = co_await lock->lock();
  auto taking = acquire_state_lock(state, clock);
  auto state_lock = co_await std::move(taking);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));  // `turn` is given back here
  if (auto line = group_lock_wait_line(clock.now() - started, conversation_id)) core::diag_log(*line);
  co_return GroupLockGuard{std::move(lock), std::move(turn), std::move(*state_lock)};
}

std::optional<std::string> group_lock_wait_line(std::chrono::nanoseconds waited, std::string_view conversation_id) {
  // Shorter waits give no line: 999ms stays silent, 1500ms reads "waited 1500ms".
  if (waited < std::chrono::seconds(1)) return std::nullopt;
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  return fmt::format("[mls] waited {}ms for the MLS lock on {}", millis, conversation_id);
}

}  // namespace venlox::engine::mls
