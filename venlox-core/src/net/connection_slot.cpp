#include "venlox/core/net/connection_slot.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::core::net {

namespace asio = boost::asio;

void ConnectionSlot::wake_locked() {
  for (auto& waiter : waiters_) waiter->try_send(boost::system::error_code{});
  waiters_.clear();
}

void ConnectionSlot::publish(SlotValue value) {
  std::lock_guard lock(mutex_);
  value_ = std::move(value);
  ++version_;
  wake_locked();
}

void ConnectionSlot::close_producer() {
  std::lock_guard lock(mutex_);
  producer_gone_ = true;
  ++version_;
  wake_locked();
}

SlotValue ConnectionSlot::current() const {
  std::lock_guard lock(mutex_);
  return value_;
}

bool ConnectionSlot::producer_gone() const {
  std::lock_guard lock(mutex_);
  return producer_gone_;
}

std::uint64_t ConnectionSlot::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

asio::awaitable<std::uint64_t> ConnectionSlot::changed_since(std::uint64_t seen) {
  std::shared_ptr<Signal> signal;
  {
    std::lock_guard lock(mutex_);
    if (version_ != seen || producer_gone_) co_return version_;
    signal = std::make_shared<Signal>(co_await asio::this_coro::executor, 1);
    waiters_.push_back(signal);
  }
  co_await signal->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return version();
}

asio::awaitable<std::shared_ptr<H3Handle>> wait_connection(std::shared_ptr<ConnectionSlot> slot, bool accept_early) {
  for (;;) {
    const std::uint64_t seen = slot->version();
    const SlotValue value = slot->current();
    switch (value.state) {
      case SlotState::Ready: co_return value.handle;
      case SlotState::EarlyReady:
        if (accept_early) co_return value.handle;
        break;
      case SlotState::Failed: co_return nullptr;
      case SlotState::Connecting: break;
    }
    if (slot->producer_gone()) co_return nullptr;
    co_await slot->changed_since(seen);
  }
}

}  // namespace venlox::core::net
