#pragma once
// A coroutine-aware mutual-exclusion lock: waiting suspends the coroutine instead of
// blocking its thread, so it may be held across co_await. Waiters are served in arrival
// order and ownership passes straight to the next waiter on unlock.
#include <deque>
#include <mutex>
#include <utility>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace venlox::core {

class AsyncMutex {
 public:
  // Releases the lock when dropped.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (m_ != nullptr) std::exchange(m_, nullptr)->unlock();
    }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  template <class CompletionToken>
  auto async_lock(CompletionToken&& token) {
    return boost::asio::async_initiate<CompletionToken, void()>(
        [this](auto handler) {
          // The waiter resumes on its own executor, never inside unlock()'s caller.
          Waiter w{boost::asio::any_io_executor(boost::asio::get_associated_executor(handler)),
                   [h = std::move(handler)]() mutable { std::move(h)(); }};
          std::unique_lock lk(mutex_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            boost::asio::post(w.executor, std::move(w.resume));
            return;
          }
          waiters_.push_back(std::move(w));
        },
        token);
  }

  // co_await m.lock() -> a guard that holds the lock.
  boost::asio::awaitable<Guard> lock() {
    co_await async_lock(boost::asio::use_awaitable);
    co_return Guard(this);
  }

  bool try_lock() {
    std::lock_guard lk(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    std::unique_lock lk(mutex_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    lk.unlock();
    boost::asio::post(next.executor, std::move(next.resume));
  }

 private:
  std::mutex mutex_;
  bool locked_ = false;
  struct Waiter {
    boost::asio::any_io_executor executor;
    std::move_only_function<void()> resume;
  };
  std::deque<Waiter> waiters_;
};

}  // namespace venlox::core
