/*
 * Shares one server-down mark among rooms and picks a single prober, while the others wait for the
 * mark to clear; also keeps each room's retry delay. The first failure sets the mark and the
 * prober, and a success clears both and wakes the waiters.
 */
#include "venlox/engine/realtime/sfu_gate.hpp"

#include <algorithm>

#include "venlox/core/session_slots.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

bool SfuGate::is_down() {
  std::lock_guard guard(lock_);
  return down_since_.has_value();
}

std::optional<std::chrono::steady_clock::time_point> SfuGate::down_since() {
  std::lock_guard guard(lock_);
  return down_since_;
}

std::optional<std::string> SfuGate::prober() {
  std::lock_guard guard(lock_);
  return prober_;
}

// True means another id is already probing and the caller should wait. The time of the first
// failure is kept on later ones.
bool SfuGate::report_failure(std::string_view id) {
  std::lock_guard guard(lock_);
  if (!down_since_) down_since_ = clock_();
  if (prober_) return *prober_ != id;
  prober_ = std::string(id);
  return false;
}

void SfuGate::forget(std::string_view id) {
  std::lock_guard guard(lock_);
  if (prober_ && *prober_ == id) prober_.reset();
}

void SfuGate::mark_up() {
  bool was_down = false;
  {
    std::lock_guard guard(lock_);
    was_down = down_since_.has_value();
    down_since_.reset();
    prober_.reset();
  }
  // Notified after the lock is released, and only when the gate really was down.
  if (was_down) opened_.notify_all();
}

boost::asio::awaitable<void> SfuGate::wait(std::chrono::nanoseconds limit) {
  // Registered before the look at the mark, so an opening from here on is not missed.
  auto subscribe_call = opened_.subscribe();
  Notifier::Ticket ticket = co_await std::move(subscribe_call);
  if (!is_down()) co_return;
  auto wait_call = ticket.wait(limit);
  co_await std::move(wait_call);
}

std::shared_ptr<SfuGate> sfu_gate(core::AppState& state) { return core::process_slots_of<SfuGate>(state.process()); }

void RoomBackoff::after_first_stream(std::chrono::nanoseconds lived) {
  seconds_ = lived < kLongLived ? kFirstShortStreamSeconds : kShortSeconds;
}

void RoomBackoff::after_stream_again(std::chrono::nanoseconds lived) {
  if (lived >= kLongLived) {
    seconds_ = kShortSeconds;
  } else {
    after_failure();
  }
}

// Doubles up to the ceiling: a delay of 2 becomes 4, then 8, if the ceiling allows.
void RoomBackoff::after_failure() { seconds_ = std::min(seconds_ * 2, kCeilingSeconds); }

void RoomBackoff::after_gate_wait() { seconds_ = kShortSeconds; }

}  // namespace venlox::engine::realtime
