#include "venlox/engine/voice/capture/sample_ring.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace venlox::engine::voice {

namespace {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) && std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word is the atomic itself");

std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

timespec monotonic_timespec(std::chrono::steady_clock::time_point at) {
  const auto since = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  return timespec{static_cast<time_t>(seconds.count()),
                  static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
}

}  // namespace

void RingParker::unpark() {
  tokens_.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, futex_word(tokens_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool RingParker::park_for(std::chrono::nanoseconds limit) {
  // The deadline is absolute on the monotonic clock (steady_clock's own), so a sleep cut short
  // by a signal or a stray wake resumes toward the same end rather than starting over.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const timespec until = monotonic_timespec(deadline);
  while (true) {
    // Every wake given up to here is taken with this one; each was given after its samples were
    // stored, so the read that follows this park sees them. A wake given after it stays for the
    // next park.
    if (tokens_.exchange(0, std::memory_order_acquire) != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Sleeps only while the word still reads 0: a wake given since the exchange returns at once.
    ::syscall(SYS_futex, futex_word(tokens_), FUTEX_WAIT_BITSET_PRIVATE, 0u, &until, nullptr, FUTEX_BITSET_MATCH_ANY);
  }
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
