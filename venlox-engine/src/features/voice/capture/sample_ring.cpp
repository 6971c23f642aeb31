#include "venlox/engine/voice/capture/sample_ring.hpp"

namespace venlox::engine::voice {

void RingParker::unpark() { tokens_.release(); }

bool RingParker::park_for(std::chrono::nanoseconds limit) {
  if (!tokens_.try_acquire_for(limit)) return false;
  // Every wake given up to here is taken with this one; each was released after its samples
  // were stored, so the read that follows this park sees them. A wake given after the drain
  // stays for the next park.
  while (tokens_.try_acquire()) {
  }
  return true;
}

void RingWakeSlot::register_reader(std::shared_ptr<RingParker> parker) {
  std::lock_guard guard(mutex);
  reader = std::move(parker);
}

bool RingWakeSlot::try_wake() {
  std::unique_lock guard(mutex, std::try_to_lock);
  if (!guard.owns_lock() || !reader) return false;
  reader->unpark();
  return true;
}

std::size_t SampleRingProducer::push(std::span<const std::int16_t> samples) {
  std::size_t stored = samples.empty() ? 0 : ring_->push(samples.data(), samples.size());
  if (stored < samples.size()) wake_->dropped.fetch_add(samples.size() - stored, std::memory_order_relaxed);
  return stored;
}

SampleRingEnds make_sample_ring(std::size_t capacity) {
  auto ring = std::make_shared<SampleRing>(capacity);
  auto wake = std::make_shared<RingWakeSlot>();
  return SampleRingEnds{SampleRingProducer(ring, wake), SampleRingConsumer(ring, wake)};
}

}  // namespace venlox::engine::voice
