/*
 * Wakes waiting coroutines, and counts the words heard for each history transfer. Every subscriber
 * has its own one-slot channel, registered under an id until its ticket is destroyed. A wake-up
 * sent before the wait begins stays in the channel, so code that subscribes first and then checks
 * its condition misses no notification.
 */
#include "venlox/engine/realtime/notifier.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/session_slots.hpp"
#include "venlox/core/state.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::engine::realtime {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A ticket without an owner has no registration to remove. Otherwise the notifier must still be
// alive here.
Notifier::Ticket::~Ticket() {
  if (owner_ == nullptr) return;
  std::lock_guard guard(owner_->lock_);
  owner_->waiters_.erase(id_);
}

// Returns true for a wake-up and false when the limit passes first. Errors go into local
// variables, so an operation that ends with one completes instead of throwing out of the race.
asio::awaitable<bool> Notifier::Ticket::wait(std::chrono::nanoseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::duration_cast<asio::steady_timer::duration>(limit));
  boost::system::error_code received_error;
  boost::system::error_code timer_error;
  auto woken = channel_->async_receive(asio::redirect_error(asio::use_awaitable, received_error));
  auto expired = timer.async_wait(asio::redirect_error(asio::use_awaitable, timer_error));
  auto either = std::move(woken) || std::move(expired);
  auto either_joined = core::await_join(std::move(either));
  auto first = co_await std::move(either_joined);
  // Index 0 is the receive, the left side of the race.
  co_return first.index() == 0;
}

void Notifier::Ticket::wake() { channel_->try_send(boost::system::error_code{}); }

asio::awaitable<Notifier::Ticket> Notifier::subscribe() {
  auto executor = co_await asio::this_coro::executor;
  auto channel = std::make_shared<Channel>(executor, 1);
  std::lock_guard guard(lock_);
  // Ids are not reused, so a ticket removes only its own registration.
  const std::uint64_t id = next_id_++;
  waiters_.emplace(id, channel);
  co_return Ticket(*this, id, std::move(channel));
}

// Subscribes only once it is awaited, so earlier notifications do not count. To check a condition
// in between, use subscribe and the ticket's wait.
asio::awaitable<bool> Notifier::wait_for(std::chrono::nanoseconds limit) {
  auto subscribe_call = subscribe();
  Ticket ticket = co_await std::move(subscribe_call);
  auto wait_call = ticket.wait(limit);
  co_return co_await std::move(wait_call);
}

void Notifier::notify_all() {
  std::lock_guard guard(lock_);
  // A full channel already holds a wake-up for its waiter; one is enough.
  for (auto& [id, channel] : waiters_) channel->try_send(boost::system::error_code{});
}

std::shared_ptr<Notifier> history_transfer_notifier(core::AppState& state) { return core::process_slots_of<Notifier>(state.process()); }

void HistoryTransferWords::heard(const std::string& transfer_id, const std::string& word) {
  std::lock_guard guard(lock_);
  ++heard_[{transfer_id, word}];
}

// Words not heard add nothing. If "a" was heard twice and "b" once, asking for both gives 3.
std::uint64_t HistoryTransferWords::count(const std::string& transfer_id, std::initializer_list<std::string_view> words) {
  std::lock_guard guard(lock_);
  std::uint64_t total = 0;
  for (const std::string_view word : words) {
    if (auto found = heard_.find(std::pair<std::string, std::string>(transfer_id, word)); found != heard_.end()) total += found->second;
  }
  return total;
}

std::shared_ptr<HistoryTransferWords> history_transfer_words(core::AppState& state) {
  return core::process_slots_of<HistoryTransferWords>(state.process());
}

// Counts registered tickets, whether or not they are waiting right now.
std::size_t Notifier::waiters() {
  std::lock_guard guard(lock_);
  return waiters_.size();
}

}  // namespace venlox::engine::realtime
