#pragma once
// A coroutine-aware counting semaphore: at most `permits` holders at once, the others
// waiting in arrival order. A waiter that is cancelled never holds a permit.
#include <cstddef>
#include <utility>

#include "venlox/core/runtime.hpp"

namespace venlox::core {

class AsyncSemaphore {
 public:
  AsyncSemaphore(asio::any_io_executor executor, std::size_t permits) : slots_(std::move(executor), permits) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (s_) s_->give_back();
      s_ = nullptr;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  asio::awaitable<Permit> acquire() {
    co_await slots_.async_send(boost::system::error_code(), asio::use_awaitable);
    co_return Permit(this);
  }
  Permit try_acquire() { return slots_.try_send(boost::system::error_code{}) ? Permit(this) : Permit(); }

 private:
  void give_back() { slots_.try_receive([](boost::system::error_code) {}); }

  // Each held permit is one buffered message; senders wait while the buffer is full.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace venlox::core
