#include "venlox/engine/voice/sample_ring.hpp"

namespace venlox::engine::voice {

void RingParker::unpark() {
  // Only the transition to pending releases the token, so it never exceeds one.
  if (!pending_.exchange(true, std::memory_order_acq_rel)) token_.release();
}

bool RingParker::park_for(std::chrono::nanoseconds limit) {
  if (!token_.try_acquire_for(limit)) return false;
  pending_.store(false, std::memory_order_release);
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
