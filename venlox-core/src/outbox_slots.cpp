/*
 * Supplies what outbox work shares within a session: a holder id behind a lock, a clock whose
 * sleep is a timer, and counts of running activities in total and by key. Each enter() is paired
 * with a leave() for the same key, and wait_idle() blocks until the total is back at zero.
 */
#include "venlox/core/outbox_slots.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "venlox/core/db/schema.hpp"
#include "venlox/core/session_slots.hpp"
#include "venlox/core/state.hpp"

namespace venlox::core {

std::int64_t unix_time_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // A system clock set before 1970 gives 0 rather than a negative time.
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

namespace {

asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  boost::system::error_code ignored;
  // The error is redirected into a variable, so a cancelled wait returns early instead of
  // throwing.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

OutboxSlots::OutboxSlots(asio::any_io_executor executor)
    : executor_(std::move(executor)), holder_id_(db::init_outbox_holder_id()) {
  clock_.sleep = timer_sleep;
}

std::string OutboxSlots::holder_id() const {
  std::lock_guard lock(holder_lock_);
  return holder_id_;
}

void OutboxSlots::set_holder_id(std::string id) {
  std::lock_guard lock(holder_lock_);
  holder_id_ = std::move(id);
}

std::shared_ptr<OutboxSlots> outbox_slots_of(AppState& state) { return session_slots_of<OutboxSlots>(state); }

void ActivityRegistry::enter(const std::optional<std::string>& key) {
  std::lock_guard lock(lock_);
  ++total_;
  if (key) ++keys_[*key];
}

void ActivityRegistry::leave(const std::optional<std::string>& key) {
  {
    std::lock_guard lock(lock_);
    if (total_ > 0) --total_;
    if (key) {
      auto it = keys_.find(*key);
      // A key is erased when its count reaches zero, so the map holds only active keys. Leaving an
      // unknown key changes nothing there.
      if (it != keys_.end() && --it->second == 0) keys_.erase(it);
    }
  }
  // Notified after the lock is released, so that a woken waiter does not at once block on it.
  changed_.notify_all();
}

std::size_t ActivityRegistry::total() const {
  std::lock_guard lock(lock_);
  return total_;
}

std::size_t ActivityRegistry::count(const std::string& key) const {
  std::lock_guard lock(lock_);
  auto it = keys_.find(key);
  return it == keys_.end() ? 0 : it->second;
}

bool ActivityRegistry::wait_idle(std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  // Gives false when the limit passes with activities still running. It blocks the calling thread,
  // so the leave() calls must come from others.
  return changed_.wait_for(lock, limit, [&] { return total_ == 0; });
}

}  // namespace venlox::core
