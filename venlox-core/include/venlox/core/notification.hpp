#pragma once
// A broadcast signal that stays raised: `notify_all` completes every waiter there is and
// every wait begun afterwards, on any thread or executor. Used for one-way "stop now"
// signals such as a server's shutdown.
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

class Notification {
 public:
  explicit Notification(asio::any_io_executor executor) : channel_(std::move(executor)) {}

  // Closing the channel is what wakes the waiters: receives on a closed channel end at once.
  void notify_all() {
    notified_.store(true);
    channel_.close();
  }
  bool notified() const { return notified_.load(); }
  asio::awaitable<void> wait() {
    if (notified()) co_return;
    (void)co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

 private:
  std::atomic<bool> notified_{false};
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace venlox::core
