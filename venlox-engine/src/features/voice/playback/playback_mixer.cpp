#include "venlox/engine/voice/playback/playback_mixer.hpp"

#include <algorithm>
#include <cmath>

#include "pcmlink/model.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::engine::voice {

namespace {

float block_peak(std::span<const float> block) {
  float peak = 0.0f;
  for (float x : block) {
    // A NaN never compares greater, so it is passed over.
    const float a = std::fabs(x);
    if (a > peak) peak = a;
  }
  return peak;
}

// Underrun: the last played block once more, fading from full level to 1/480.
void conceal_underrun(MixerSource& source, std::span<float> mix, float volume) {
  ++source.underruns;
  source.primed = false;
  if (!source.has_last) return;
  source.has_last = false;
  for (std::size_t i = 0; i < kMixBlock; ++i) {
    const float fade = 1.0f - static_cast<float>(i) / static_cast<float>(kMixBlock);
    mix[i] += fade * source.last_block[i] * volume;
  }
}

// Reads the block to play into the scratch, shedding one block first when the backlog is long
// (any block from 120 ms, a quiet one from 60 ms).
void read_played_block(MixerSource& source, std::size_t buffered) {
  std::span<float> scratch(source.scratch);
  if (buffered >= kForcedSkipLevel) {
    source.ring.discard(kMixBlock);
    ++source.dropped_blocks;
  } else if (buffered >= kQuietSkipLevel) {
    source.ring.read(scratch);
    if (block_peak(scratch) >= kQuietPeak) return;
    ++source.dropped_blocks;
  }
  source.ring.read(scratch);
}

void mix_source(MixerSource& source, std::span<float> mix) {
  const std::size_t buffered = source.ring.available();
  const float volume = source.volume->load(std::memory_order_relaxed);
  if (source.primed && buffered < kMixBlock) return conceal_underrun(source, mix, volume);
  if (!source.primed) {
    if (buffered < kSourceStartLevel) return;
    source.primed = true;
    source.fade_in_remaining = kFadeInSamples;
  }
  read_played_block(source, buffered);
  for (std::size_t i = 0; source.fade_in_remaining > 0; ++i, --source.fade_in_remaining) {
    source.scratch[i] *= static_cast<float>(kFadeInSamples - source.fade_in_remaining) / kFadeInSamples;
  }
  for (std::size_t i = 0; i < kMixBlock; ++i) mix[i] += source.scratch[i] * volume;
  source.last_block = source.scratch;
  source.has_last = true;
}

// What the speaker is about to play, to both echo cancellers; the call's is only tried, so the
// audio thread never waits for the microphone side.
void analyze_far_end(AudioProcessor& processor, std::span<const float> block) {
  // Both processors are made at the mix rate; another rate is a broken invariant, not a state.
  if (processor.sample_rate != 48000) pcmlink::invariant_failure("far-end processor not at 48 kHz");
  // A failed analysis only costs this block's echo estimate.
  (void)apm_analyze_render(processor, block);
}

void hand_far_end(MixerShared& shared, std::span<const float> block) {
  {
    std::unique_lock guard(shared.echo_canceller.mutex, std::try_to_lock);
    if (guard.owns_lock() && shared.echo_canceller.processor) analyze_far_end(*shared.echo_canceller.processor, block);
  }
  ProcessingContextSlot& slot = *shared.processing_context;
  std::lock_guard guard(slot.mutex);
  if (slot.context && slot.context->processor) analyze_far_end(*slot.context->processor, block);
}

void to_device_rate(PlaybackMixer& mixer) {
  FrameResampler& resampler = mixer.resampler;
  if (!resampler.native) {
    std::copy(mixer.mix_block.begin(), mixer.mix_block.end(), mixer.output_block.begin());
    return;
  }
  const std::size_t n = std::min(resampler.input.size(), kMixBlock);
  for (std::size_t i = 0; i < n; ++i) resampler.input[i] = speaker_i16(mixer.mix_block[i]);
  auto converted = resampler_process(resampler, resampler.input);
  const std::size_t out = std::min(converted.size(), mixer.output_block.size());
  for (std::size_t i = 0; i < out; ++i) mixer.output_block[i] = static_cast<float>(converted[i]) * (1.0f / 32768.0f);
}

void mix_one_block(PlaybackMixer& mixer) {
  MixerShared& shared = *mixer.shared;
  std::span<float> mix(mixer.mix_block);
  std::fill(mix.begin(), mix.end(), 0.0f);
  for (MixerSource& source : shared.sources) mix_source(source, mix);
  limit_block(mix, mixer.limiter_envelope, mixer.limiter_release, mixer.limiter_knee_start);
  if (shared.deafened->load(std::memory_order_relaxed)) std::fill(mix.begin(), mix.end(), 0.0f);
  hand_far_end(shared, mix);
  to_device_rate(mixer);
  mixer.output_queue.push(mixer.output_block);
}

// A new speaker starts every voice afresh from at most 20 ms of backlog.
void resync_sources(PlaybackMixer& mixer) {
  for (MixerSource& source : mixer.shared->sources) {
    const std::size_t buffered = source.ring.available();
    if (buffered > kSourceStartLevel) source.ring.discard(buffered - kSourceStartLevel);
    source.primed = false;
  }
  mixer.output_queue.clear();
}

}  // namespace

void OutputQueue::push(std::span<const float> samples) {
  if (samples.size() > storage_.size() - size_) pcmlink::invariant_failure("mixer output queue overfilled");
  for (float x : samples) storage_[(head_ + size_++) % storage_.size()] = x;
}

float OutputQueue::pop() {
  const float x = storage_[head_];
  head_ = (head_ + 1) % storage_.size();
  --size_;
  return x;
}

PlaybackMixer playback_mixer_new(FrameResampler resampler, std::size_t channels, std::shared_ptr<MixerShared> shared) {
  const std::size_t device_block = resampler.output_rate / 100;
  return PlaybackMixer{.resampler = std::move(resampler),
                       .output_block = std::vector<float>(device_block, 0.0f),
                       .output_queue = OutputQueue(2 * device_block),
                       .shared = std::move(shared),
                       .frame_width = std::max<std::size_t>(channels, 1),
                       .mix_block = std::vector<float>(kMixBlock, 0.0f)};
}

void limit_block(std::span<float> block, float& envelope, float release, float knee_start) {
  for (float& x : block) {
    const float a = std::fabs(x);
    if (envelope < a) envelope = a;
    else envelope *= release;
    if (envelope > knee_start) {
      const float over = 20.0f * std::log10(envelope / kLimiterThreshold);
      const float reduction = over >= 3.0f ? over : (over + 3.0f) * (over + 3.0f) / 12.0f;
      x *= std::pow(10.0f, -reduction / 20.0f);
    }
    x = std::clamp(x, -1.0f, 1.0f);
  }
}

void fill_speaker_output(PlaybackMixer& mixer, std::span<float> output) {
  // No thread ends abnormally while holding a C++ mutex, so there is no poisoned list to skip.
  std::lock_guard sources(mixer.shared->sources_mutex);
  if (mixer.shared->resync.exchange(false)) resync_sources(mixer);
  for (std::size_t at = 0; at < output.size(); at += mixer.frame_width) {
    auto frame = output.subspan(at, std::min(mixer.frame_width, output.size() - at));
    if (mixer.output_queue.empty()) mix_one_block(mixer);
    const float value = mixer.output_queue.empty() ? 0.0f : mixer.output_queue.pop();
    std::fill(frame.begin(), frame.end(), value);
  }
}

}  // namespace venlox::engine::voice
