#pragma once
// The microphone's sample ring: a lock-free single-producer single-consumer ring of 19,200
// mono signed 16-bit samples (400 ms at 48 kHz) between the capture thread that writes it and
// the processing thread that reads it. Beside the ring sits its wake slot: the reader's parker,
// which the writer wakes after every block without ever waiting for the slot's lock, and the
// count of the samples the writer had no room for.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include <boost/lockfree/spsc_queue.hpp>

namespace venlox::engine::voice {

inline constexpr std::size_t kSampleRingCapacity = 19200;

// A reader thread's park token: a wake given while the reader is not parked makes its next park
// return at once, and the wakes given before a park returns are all taken by it (one return).
// Each wake is counted, so none can fall between a reader that has just been woken and its next
// park. A futex over the count, not a library semaphore: the processing thread parks 50 times a
// second, and the standard library's timed semaphore wait (this toolchain's) overslept its 20 ms
// by up to 9 s on a busy machine, long enough for the ring to fill and drop the microphone.
// Waking never waits: an atomic add and one wake call.
class RingParker {
 public:
  void unpark();
  // Until woken or the limit has passed; true when woken.
  bool park_for(std::chrono::nanoseconds limit);

 private:
  std::atomic<std::uint32_t> tokens_{0};
};

struct RingWakeSlot {
  // Guards only the registered reader; the writer only ever tries it.
  std::mutex mutex;
  std::shared_ptr<RingParker> reader;
  std::atomic<std::uint64_t> dropped{0};

  // Registers the reading thread's parker, replacing any earlier one.
  void register_reader(std::shared_ptr<RingParker> parker);
  // Wakes the registered reader unless the slot is busy at this moment (then the reader's
  // bounded sleep covers the skipped wake). False when no wake was given.
  bool try_wake();
};

using SampleRing = boost::lockfree::spsc_queue<std::int16_t>;

// The writing end; only the capture thread holds it.
class SampleRingProducer {
 public:
  SampleRingProducer(std::shared_ptr<SampleRing> ring, std::shared_ptr<RingWakeSlot> wake)
      : ring_(std::move(ring)), wake_(std::move(wake)) {}
  // Stores as many of the samples, in order, as there is room for; the rest (the newest) are
  // counted as dropped. Returns how many were stored.
  std::size_t push(std::span<const std::int16_t> samples);
  RingWakeSlot& wake_slot() const { return *wake_; }

 private:
  std::shared_ptr<SampleRing> ring_;
  std::shared_ptr<RingWakeSlot> wake_;
};

// The reading end; the ring's storage stays until both ends are gone.
class SampleRingConsumer {
 public:
  SampleRingConsumer(std::shared_ptr<SampleRing> ring, std::shared_ptr<RingWakeSlot> wake)
      : ring_(std::move(ring)), wake_(std::move(wake)) {}
  std::size_t available() const { return ring_->read_available(); }
  // Moves up to out.size() samples out of the ring; returns how many.
  std::size_t read(std::span<std::int16_t> out) { return ring_->pop(out.data(), out.size()); }
  RingWakeSlot& wake_slot() const { return *wake_; }
  const std::shared_ptr<RingWakeSlot>& shared_wake_slot() const { return wake_; }

 private:
  std::shared_ptr<SampleRing> ring_;
  std::shared_ptr<RingWakeSlot> wake_;
};

struct SampleRingEnds {
  SampleRingProducer producer;
  SampleRingConsumer consumer;
};
SampleRingEnds make_sample_ring(std::size_t capacity = kSampleRingCapacity);

}  // namespace venlox::engine::voice
