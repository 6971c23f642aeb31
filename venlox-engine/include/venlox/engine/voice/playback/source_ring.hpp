#pragma once
// A remote voice's sample ring: a lock-free single-producer single-consumer ring of 48 kHz mono
// float samples between the task that feeds the voice (the producer) and the speaker's mixer
// (the consumer). The mixer pulls on the device's clock, so the ring has no wake-up; a producer
// that finds it full keeps the older samples and reports how many did not fit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/lockfree/spsc_queue.hpp>

namespace venlox::engine::voice {

// 300 ms at 48 kHz.
inline constexpr std::size_t kSourceRingCapacity = 14400;

using SourceRing = boost::lockfree::spsc_queue<float>;

class SourceRingProducer {
 public:
  explicit SourceRingProducer(std::shared_ptr<SourceRing> ring) : ring_(std::move(ring)) {}
  // Stores as many of the samples, in order, as there is room for; returns how many.
  std::size_t push(std::span<const float> samples);
  // 16-bit samples, each scaled by 1/32768 on the way in; returns how many were stored.
  std::size_t push_pcm16(std::span<const std::int16_t> samples);

 private:
  std::shared_ptr<SourceRing> ring_;
};

class SourceRingConsumer {
 public:
  explicit SourceRingConsumer(std::shared_ptr<SourceRing> ring) : ring_(std::move(ring)) {}
  std::size_t available() const { return ring_->read_available(); }
  // Moves up to out.size() samples out of the ring; returns how many.
  std::size_t read(std::span<float> out) { return ring_->pop(out.data(), out.size()); }
  // Drops up to `count` of the oldest samples without copying them anywhere useful.
  void discard(std::size_t count);

 private:
  std::shared_ptr<SourceRing> ring_;
};

struct SourceRingEnds {
  SourceRingProducer producer;
  SourceRingConsumer consumer;
};
SourceRingEnds make_source_ring(std::size_t capacity = kSourceRingCapacity);

}  // namespace venlox::engine::voice
