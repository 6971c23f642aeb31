#include "venlox/engine/voice/playback/source_ring.hpp"

#include <algorithm>
#include <array>

namespace venlox::engine::voice {

std::size_t SourceRingProducer::push(std::span<const float> samples) {
  return samples.empty() ? 0 : ring_->push(samples.data(), samples.size());
}

std::size_t SourceRingProducer::push_pcm16(std::span<const std::int16_t> samples) {
  // Converted in stack-sized pieces so the feeding task allocates nothing per frame.
  std::array<float, 480> piece;
  std::size_t stored = 0;
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), piece.size());
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
    const std::size_t pushed = ring_->push(piece.data(), n);
    stored += pushed;
    if (pushed < n) break;
    samples = samples.subspan(n);
  }
  return stored;
}

void SourceRingConsumer::discard(std::size_t count) {
  std::array<float, 480> sink;
  while (count > 0) {
    const std::size_t got = ring_->pop(sink.data(), std::min(count, sink.size()));
    if (got == 0) return;
    count -= got;
  }
}

SourceRingEnds make_source_ring(std::size_t capacity) {
  auto ring = std::make_shared<SourceRing>(capacity);
  return SourceRingEnds{SourceRingProducer(ring), SourceRingConsumer(ring)};
}

}  // namespace venlox::engine::voice
