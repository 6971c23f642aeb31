#pragma once
// The small shared pieces of the outbox's send paths: the activity and in-flight guards,
// the send-state mark, the retry delays, the enqueue gate that holds a conversation's later
// sends behind a message whose rows are still being stored, and the update-required flag.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/outbox_slots.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::outbox {

// Counts one activity in the session's registry, under `key` when given, until dropped.
class ActivityGuard {
 public:
  ActivityGuard(std::shared_ptr<core::OutboxSlots> slots, std::optional<std::string> key);
  ActivityGuard(ActivityGuard&& other) noexcept;
  ActivityGuard& operator=(ActivityGuard&&) = delete;
  ~ActivityGuard();

 private:
  std::shared_ptr<core::OutboxSlots> slots_;
  std::optional<std::string> key_;
};
ActivityGuard activity_guard_enter(core::AppState& state, std::optional<std::string> key = std::nullopt);

// Counts a running send of the message until dropped.
class InFlightGuard {
 public:
  InFlightGuard(std::shared_ptr<core::AppState> state, std::string message_id);
  InFlightGuard(InFlightGuard&& other) noexcept = default;
  ~InFlightGuard();

 private:
  std::shared_ptr<core::AppState> state_;
  std::string message_id_;
};
InFlightGuard outbox_in_flight_enter(std::shared_ptr<core::AppState> state, std::string message_id);
bool outbox_in_flight_contains(core::AppState& state, const std::string& message_id);

// Sets an unsent row's state; a failure is logged "[outbox] could not mark <id> <state>:
// <error>" and nothing else happens. With no database open it does nothing.
core::asio::awaitable<void> mark_send_state(std::shared_ptr<core::AppState> state, std::string message_id,
                                            std::string send_state);

// 2 s, 5 s, 15 s.
std::vector<std::chrono::seconds> outbox_retry_delays();

// The enqueuer's hold on its conversation's line, released when dropped.
class EnqueueGate {
 public:
  EnqueueGate(EnqueueGate&& other) noexcept = default;
  EnqueueGate& operator=(EnqueueGate&&) = delete;
  ~EnqueueGate();

 private:
  friend EnqueueGate open_enqueue_gate(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                       std::string message_id, std::string sent_at);
  EnqueueGate(std::shared_ptr<core::AppState> state, std::string conversation_id, std::string message_id,
              std::shared_ptr<core::AsyncMutex> gate, core::AsyncMutex::Guard permit);
  std::shared_ptr<core::AppState> state_;
  std::string conversation_id_;
  std::string message_id_;
  std::shared_ptr<core::AsyncMutex> gate_;
  core::AsyncMutex::Guard permit_;
};
EnqueueGate open_enqueue_gate(std::shared_ptr<core::AppState> state, std::string conversation_id,
                              std::string message_id, std::string sent_at);
// Waits until every message of the conversation registered before (sent_at, message id)
// has stored its rows or given up.
core::asio::awaitable<void> wait_for_enqueues_ahead(std::shared_ptr<core::AppState> state,
                                                    std::string conversation_id, std::string sent_at,
                                                    std::string message_id);

// The ids waiting for their conversation's file key, and the discards asked for before a
// message's row existed.
void set_file_key_wait(core::AppState& state, const std::string& message_id, bool waiting);
bool file_key_wait_contains(core::AppState& state, const std::string& message_id);
bool take_discard_request(core::AppState& state, const std::string& message_id);
// Records a discard that found no row. Requests older than kDiscardRequestLifetime go at
// the same time: an enqueue stores its row within moments, so an id still missing after
// minutes was never going to be stored, and without this every discard of such an id would
// stay in memory for the life of the process.
inline constexpr std::chrono::milliseconds kDiscardRequestLifetime{5 * 60 * 1000};
void record_discard_request(core::AppState& state, const std::string& message_id);
std::size_t discard_request_count(core::AppState& state);

// The update-required flag: while set, sends fail with ClientOutdated.
void mark_update_required(core::AppState& state);
void clear_update_required(core::AppState& state);
bool update_required(core::AppState& state);

}  // namespace venlox::engine::outbox
