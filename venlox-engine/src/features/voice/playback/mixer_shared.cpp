#include "venlox/engine/voice/playback/mixer_shared.hpp"

#include <algorithm>
#include <cmath>

#include "venlox/core/diag.hpp"

namespace venlox::engine::voice {

float clamp_source_volume(float volume) {
  if (!std::isfinite(volume)) return 1.0f;
  return std::clamp(volume, 0.0f, 2.0f);
}

MixerSourceFeed add_mixer_source(MixerShared& mixer, std::string key, std::string user_id, float volume) {
  auto ring = make_source_ring(kSourceRingCapacity);
  auto cell = std::make_shared<std::atomic<float>>(clamp_source_volume(volume));
  MixerSource source{.key = std::move(key), .user_id = std::move(user_id), .ring = std::move(ring.consumer), .volume = cell};
  std::lock_guard guard(mixer.sources_mutex);
  std::erase_if(mixer.sources, [&](const MixerSource& s) { return s.key == source.key; });
  mixer.sources.push_back(std::move(source));
  return MixerSourceFeed{std::move(ring.producer), std::move(cell)};
}

std::optional<MixerSourceCounters> remove_mixer_source(MixerShared& mixer, std::string_view key) {
  std::optional<MixerSourceCounters> counters;
  {
    std::lock_guard guard(mixer.sources_mutex);
    auto& sources = mixer.sources;
    auto found = std::find_if(sources.begin(), sources.end(), [&](const MixerSource& s) { return s.key == key; });
    if (found == sources.end()) return std::nullopt;
    counters = MixerSourceCounters{found->underruns, found->dropped_blocks};
    if (found != sources.end() - 1) *found = std::move(sources.back());
    sources.pop_back();
  }
  if (counters->underruns != 0 || counters->dropped_blocks != 0) {
    core::diag_logf("[voice] track {}: {} underruns concealed, {} frames dropped for drift", key, counters->underruns,
                    counters->dropped_blocks);
  }
  return counters;
}

std::size_t set_mixer_user_volume(MixerShared& mixer, std::string_view user_id, float volume) {
  const float clamped = clamp_source_volume(volume);
  std::size_t reached = 0;
  std::lock_guard guard(mixer.sources_mutex);
  for (auto& source : mixer.sources) {
    if (source.user_id != user_id) continue;
    source.volume->store(clamped, std::memory_order_relaxed);
    ++reached;
  }
  return reached;
}

void set_mixer_apm(MixerShared& mixer, std::shared_ptr<AudioProcessor> processor) {
  std::shared_ptr<AudioProcessor> previous;
  {
    std::lock_guard guard(mixer.echo_canceller.mutex);
    previous = std::exchange(mixer.echo_canceller.processor, std::move(processor));
  }
  // The old processor, when this was its last holder, goes outside the lock.
}

}  // namespace venlox::engine::voice
