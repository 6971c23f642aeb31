#include "pcmlink/latch.hpp"

#include "pcmlink/model.hpp"

namespace pcmlink {

void ParkToken::park() {
  token_.wait(false, std::memory_order_acquire);
  token_.store(false, std::memory_order_release);
}

void ParkToken::unpark() {
  token_.store(true, std::memory_order_release);
  token_.notify_all();
}

void LatchWaiter::wait() const {
  if (!attached) return;
  for (;;) {
    auto flag = released.lock();
    if (!flag) return;
    bool open = flag->load(std::memory_order_acquire);
    flag.reset();
    if (open) return;
    park->park();
  }
}

Latch::Latch() : released_(std::make_shared<std::atomic<bool>>(false)) {}

Latch::~Latch() {
  released_.reset();
  for (auto& token : threads_) token->unpark();
}

LatchWaiter Latch::waiter() const {
  if (!released_) invariant_failure("waiter called on a dropped Latch");
  LatchWaiter waiter;
  waiter.released = released_;
  waiter.attached = true;
  return waiter;
}

void Latch::add_thread(const LatchWaiter& waiter) { threads_.push_back(waiter.park); }

void Latch::release() {
  if (released_) released_->store(true, std::memory_order_release);
  for (auto& token : threads_) token->unpark();
}

bool Latch::released() const { return released_ && released_->load(std::memory_order_acquire); }

void StreamWake::signal() {
  {
    std::lock_guard lock(mutex);
    event = true;
  }
  condition.notify_one();
}

void StreamWake::wait_event(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mutex);
  condition.wait_for(lock, limit, [this] { return event; });
  event = false;
}

}  // namespace pcmlink
