#pragma once
// The two locks that keep MLS work on a conversation from interleaving: the group lock
// (one turn-taking lock per conversation inside the process) and the state lock (the file
// lock on state.lock that keeps another process on the same data directory out).
//
// Lock order: group lock, then state lock, then the database slot, the slot only for short
// sections and never across a delivery-service request. Inside one process the state lock
// is shared by every holder, so a task that holds it may still take a group lock.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/state_lock.hpp"

namespace venlox::engine::mls {

// Held for a whole MLS operation on one conversation, network requests included. Dropping
// it releases the state lock's share, then the conversation's turn.
struct GroupLockGuard {
  std::shared_ptr<core::AsyncMutex> conversation_lock;
  core::AsyncMutex::Guard turn;
  core::StateLock::Guard state_lock;
};

// The directory whose state.lock is taken: the active server's data directory.
std::filesystem::path state_data_dir(core::AppState& state);

// The state lock alone (welcome intake, key-package upkeep, forgetting a group, ...).
core::asio::awaitable<core::CoreResult<core::StateLock::Guard>> acquire_state_lock(
    core::AppState& state, core::LockWaitClock clock = core::steady_lock_wait_clock());

// The conversation's group lock, then the state lock. When the state lock fails the
// conversation's turn is given back and its error returned unchanged.
core::asio::awaitable<core::CoreResult<GroupLockGuard>> with_group_lock(
    core::AppState& state, std::string conversation_id, core::LockWaitClock clock = core::steady_lock_wait_clock());

// The log line of a wait for a group lock: none under one second.
std::optional<std::string> group_lock_wait_line(std::chrono::nanoseconds waited, std::string_view conversation_id);

}  // namespace venlox::engine::mls
