#pragma once
// A clock the history-transfer tests drive: each wait passes at once and moves the time on
// by its limit, so a 60-second window runs out in as many passes as it takes.
#include <chrono>
#include <mutex>
#include <vector>

#include "venlox/engine/history_transfer/transfer_run.hpp"

namespace venlox::engine::history_transfer::test_support {

class DrivenClock final : public TransferClock {
 public:
  std::chrono::steady_clock::time_point now() override {
    std::lock_guard guard(mutex_);
    return now_;
  }
  asio::awaitable<bool> wait(realtime::Notifier::Ticket&, std::chrono::nanoseconds limit) override {
    std::lock_guard guard(mutex_);
    waits_.push_back(limit);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    co_return false;
  }
  std::vector<std::chrono::nanoseconds> waits() {
    std::lock_guard guard(mutex_);
    return waits_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard guard(mutex_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by);
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace venlox::engine::history_transfer::test_support
