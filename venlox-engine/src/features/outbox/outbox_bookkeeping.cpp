/*
 * Tracks what the running outbox is doing, in memory, through the OutboxSlots shared by the whole
 * AppState; mark_send_state is the exception and writes to the database. Activities, sends in
 * flight and enqueues are registered by guard objects and taken back by their destructors, so an
 * early return or exception cannot leave them behind. The maps and sets have plain mutexes of
 * their own, held for short sections and not across a co_await. Enqueue gates add an order between
 * messages of one conversation: an opened gate stays locked until its enqueue ends, and later
 * messages wait on it.
 */
#include "venlox/engine/outbox/outbox_bookkeeping.hpp"

#include <cassert>

#include "venlox/core/diag.hpp"
#include "venlox/engine/stores/message_store/unsent_rows.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace venlox::engine::outbox {

namespace asio = core::asio;

ActivityGuard::ActivityGuard(std::shared_ptr<core::OutboxSlots> slots, std::optional<std::string> key)
    : slots_(std::move(slots)), key_(std::move(key)) {
  // Uses the member key_, because the parameter has already been moved from.
  slots_->activities.enter(key_);
}

ActivityGuard::ActivityGuard(ActivityGuard&& other) noexcept
    : slots_(std::move(other.slots_)), key_(std::move(other.key_)) {}

ActivityGuard::~ActivityGuard() {
  // A moved-from guard has null slots_, so one enter is matched by one leave however often the
  // guard is moved.
  if (slots_) slots_->activities.leave(key_);
}

ActivityGuard activity_guard_enter(core::AppState& state, std::optional<std::string> key) {
  return ActivityGuard(core::outbox_slots_of(state), std::move(key));
}

InFlightGuard::InFlightGuard(std::shared_ptr<core::AppState> state, std::string message_id)
    : state_(std::move(state)), message_id_(std::move(message_id)) {
  auto& slots = core::outbox_slots(*state_);
  std::lock_guard lock(slots.in_flight_lock);
  // A count and not a flag, because the same message may be entered again before the first guard
  // is gone.
  ++slots.outbox_in_flight_counts[message_id_];
}

InFlightGuard::~InFlightGuard() {
  if (!state_) return;
  auto& slots = core::outbox_slots(*state_);
  std::lock_guard lock(slots.in_flight_lock);
  auto it = slots.outbox_in_flight_counts.find(message_id_);
  // The entry goes when the count reaches zero, which is what lets outbox_in_flight_contains test
  // for mere presence. With two guards on one id, the first to end leaves 1 and the id still
  // counts as in flight.
  if (it != slots.outbox_in_flight_counts.end() && --it->second <= 0) slots.outbox_in_flight_counts.erase(it);
}

InFlightGuard outbox_in_flight_enter(std::shared_ptr<core::AppState> state, std::string message_id) {
  return InFlightGuard(std::move(state), std::move(message_id));
}

bool outbox_in_flight_contains(core::AppState& state, const std::string& message_id) {
  auto& slots = core::outbox_slots(state);
  std::lock_guard lock(slots.in_flight_lock);
  return slots.outbox_in_flight_counts.contains(message_id);
}

// Best effort: without an open connection it does nothing, and a failed write is logged and not
// passed to the caller.
asio::awaitable<void> mark_send_state(std::shared_ptr<core::AppState> state, std::string message_id,
                                      std::string send_state) {
  auto& db = *state->db();
  auto guard = co_await db.mutex.lock();
  if (!db.connection) co_return;
  if (auto r = message_store::set_send_state(*db.connection, message_id, send_state); !r)
    core::diag_logf("[outbox] could not mark {} {}: {}", message_id, send_state, r.error().display());
}

std::vector<std::chrono::seconds> outbox_retry_delays() {
  return {std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(15)};
}

EnqueueGate::EnqueueGate(std::shared_ptr<core::AppState> state, std::string conversation_id, std::string message_id,
                         std::shared_ptr<core::AsyncMutex> gate, core::AsyncMutex::Guard permit)
    : state_(std::move(state)),
      conversation_id_(std::move(conversation_id)),
      message_id_(std::move(message_id)),
      gate_(std::move(gate)),
      permit_(std::move(permit)) {}

EnqueueGate::~EnqueueGate() {
  // A moved-from gate has no state and must not remove the entry that its new owner still stands
  // for.
  if (!state_) return;
  {
    auto& slots = core::outbox_slots(*state_);
    std::lock_guard lock(slots.enqueuing_lock);
    auto it = slots.outbox_enqueuing.find(conversation_id_);
    if (it != slots.outbox_enqueuing.end()) {
      // The entry is removed before the permit is unlocked, so tasks that look from now on do not
      // queue on a finished gate. Those already waiting hold their own pointer to the mutex and
      // wake at the unlock.
      std::erase_if(it->second, [&](const core::EnqueueGateEntry& e) { return e.message_id == message_id_; });
      if (it->second.empty()) slots.outbox_enqueuing.erase(it);
    }
  }
  state_.reset();
  permit_.unlock();
}

EnqueueGate open_enqueue_gate(std::shared_ptr<core::AppState> state, std::string conversation_id,
                              std::string message_id, std::string sent_at) {
  auto& slots = core::outbox_slots(*state);
  auto gate = std::make_shared<core::AsyncMutex>(slots.executor());
  // Locked before it is put in the table. Were it published first, a waiter could take the free
  // mutex and pass before the enqueue had finished.
  auto permit = gate->try_lock();
  assert(permit && "a gate nobody has seen is free");
  {
    std::lock_guard lock(slots.enqueuing_lock);
    slots.outbox_enqueuing[conversation_id].push_back(core::EnqueueGateEntry{sent_at, message_id, gate});
  }
  return EnqueueGate(std::move(state), std::move(conversation_id), std::move(message_id), std::move(gate),
                     std::move(permit));
}

// Messages are ordered by sent_at, with message_id breaking ties. The comparison is strict, so of
// two messages one waits for the other and not both. At equal times, "a" goes ahead of "b". Times
// are compared as text, so they need a format that sorts in time order.
asio::awaitable<void> wait_for_enqueues_ahead(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                              std::string sent_at, std::string message_id) {
  // The gates are copied out first so that enqueuing_lock is free during the awaits; the shared
  // pointers keep a gate alive after its entry is removed. Gates opened after this snapshot are
  // not waited for.
  std::vector<std::shared_ptr<core::AsyncMutex>> ahead;
  {
    auto& slots = core::outbox_slots(*state);
    std::lock_guard lock(slots.enqueuing_lock);
    auto it = slots.outbox_enqueuing.find(conversation_id);
    if (it != slots.outbox_enqueuing.end()) {
      for (const auto& e : it->second) {
        if (e.message_id == message_id) continue;
        if (e.sent_at < sent_at || (e.sent_at == sent_at && e.message_id < message_id)) ahead.push_back(e.gate);
      }
    }
  }
  for (auto& gate : ahead) {
    auto permit = co_await gate->lock();
    // The lock served only to learn that the enqueue is over, so it is passed on at once to other
    // waiters.
    permit.unlock();
  }
}

// Holds a set and no count, so a single call with false ends the wait however often it was set.
void set_file_key_wait(core::AppState& state, const std::string& message_id, bool waiting) {
  auto& slots = core::outbox_slots(state);
  std::lock_guard lock(slots.file_key_lock);
  if (waiting)
    slots.file_key_waits.insert(message_id);
  else
    slots.file_key_waits.erase(message_id);
}

bool file_key_wait_contains(core::AppState& state, const std::string& message_id) {
  auto& slots = core::outbox_slots(state);
  std::lock_guard lock(slots.file_key_lock);
  return slots.file_key_waits.contains(message_id);
}

// Consumes the request: the first caller gets true, and a second one gets false unless the request
// was recorded again.
bool take_discard_request(core::AppState& state, const std::string& message_id) {
  auto& slots = core::outbox_slots(state);
  std::lock_guard lock(slots.discard_lock);
  return slots.discard_requests.erase(message_id) > 0;
}

void record_discard_request(core::AppState& state, const std::string& message_id) {
  auto& slots = core::outbox_slots(state);
  const std::int64_t now = slots.clock().now_ms();
  std::lock_guard lock(slots.discard_lock);
  // Expired requests are purged here, when another one arrives, so no timer is needed. An entry
  // whose age equals the lifetime is still kept.
  std::erase_if(slots.discard_requests,
                [now](const auto& entry) { return now - entry.second > kDiscardRequestLifetime.count(); });
  // Recording the same message again renews its time.
  slots.discard_requests[message_id] = now;
}

std::size_t discard_request_count(core::AppState& state) {
  auto& slots = core::outbox_slots(state);
  std::lock_guard lock(slots.discard_lock);
  return slots.discard_requests.size();
}

void mark_update_required(core::AppState& state) { core::outbox_slots(state).update_required.store(true); }
void clear_update_required(core::AppState& state) { core::outbox_slots(state).update_required.store(false); }
bool update_required(core::AppState& state) { return core::outbox_slots(state).update_required.load(); }

}  // namespace venlox::engine::outbox
