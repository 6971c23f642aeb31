#pragma once
// The MLS catch-up pass in flight, as the application state keeps it: one pass at a time,
// started after an unlock, that any number of tasks can wait on; all of them wake when it
// ends. A finished pass stays in the slot until the next one replaces it.
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

class CatchUpPass {
 public:
  explicit CatchUpPass(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  bool finished();
  // Marks the pass ended and wakes every waiter; later waits return at once.
  void finish();
  // Returns once the pass has ended.
  asio::awaitable<void> wait();

 private:
  using Wakeup = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  asio::any_io_executor executor_;
  std::mutex mutex_;
  bool finished_ = false;
  std::vector<std::shared_ptr<Wakeup>> waiters_;
};

// Held only to read or replace the handle, never across an await.
struct CatchUpPassSlot {
  std::mutex mutex;
  std::shared_ptr<CatchUpPass> pass;
};

}  // namespace venlox::core
