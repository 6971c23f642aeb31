/*
 * Lets coroutines wait for a pass to finish; the flag and the waiter list change under one mutex,
 * so no waiter slips between them.
 */
#include "venlox/core/catch_up_slot.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace venlox::core {

bool CatchUpPass::finished() {
  std::lock_guard lock(mutex_);
  return finished_;
}

void CatchUpPass::finish() {
  std::vector<std::shared_ptr<Wakeup>> waiters;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter->try_send(boost::system::error_code{});
}

asio::awaitable<void> CatchUpPass::wait() {
  // The one-slot buffer keeps a wake-up that is sent after the lock is released but before the
  // receive starts.
  auto wakeup = std::make_shared<Wakeup>(executor_, 1);
  {
    std::lock_guard lock(mutex_);
    if (finished_) co_return;
    waiters_.push_back(wakeup);
  }
  co_await wakeup->async_receive(asio::use_awaitable);
}

}  // namespace venlox::core
