#pragma once
// A one-permit coroutine mutex that exists only while some task holds it or waits for it.
// Records kept beside a session can outlive the runtime they were used on; a mutex made for
// the duration of its use never does, since its users are tasks on that runtime.
#include <memory>
#include <mutex>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

class TransientAsyncMutex {
 public:
  // The mutex the current users share, or a fresh one when nobody uses it. Keep the pointer
  // for as long as the lock is held or awaited, and drop any guard before it.
  std::shared_ptr<AsyncMutex> use(asio::any_io_executor executor) {
    std::lock_guard lock(lock_);
    auto shared = mutex_.lock();
    if (!shared) {
      shared = std::make_shared<AsyncMutex>(std::move(executor));
      mutex_ = shared;
    }
    return shared;
  }

 private:
  std::mutex lock_;
  std::weak_ptr<AsyncMutex> mutex_;
};

}  // namespace venlox::core
