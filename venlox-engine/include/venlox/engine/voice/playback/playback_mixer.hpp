#pragma once
// The speaker's mixer: every 10 ms of 48 kHz audio it sums the remote voices (each starting at
// 20 ms of backlog with a 1 ms fade-in, hiding an underrun with its last block faded out, and
// shedding quiet blocks from 60 ms and any block from 120 ms of backlog), limits the sum at
// -1 dBFS, silences it while deafened, hands it to the echo cancellers as what the speaker
// plays, converts it to the device rate and spreads it over every channel. It runs inside the
// speaker's data callback and allocates nothing there once made.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "venlox/engine/voice/capture/frame_resampler.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"

namespace venlox::engine::voice {

inline constexpr std::size_t kSourceStartLevel = 960;
inline constexpr std::size_t kQuietSkipLevel = 2880;
inline constexpr std::size_t kForcedSkipLevel = 5760;
inline constexpr float kQuietPeak = 0.01f;
inline constexpr std::uint32_t kFadeInSamples = 48;
inline constexpr float kLimiterThreshold = 0.89125f;
inline constexpr float kLimiterKneeStart = 0.63095665f;
inline constexpr float kLimiterRelease = 0.99973965f;

// Device-rate mono samples waiting to be played; a fixed capacity that a fill never exceeds,
// since it is refilled only once empty.
class OutputQueue {
 public:
  explicit OutputQueue(std::size_t capacity) : storage_(capacity) {}
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return storage_.size(); }
  // The samples must fit in the room left.
  void push(std::span<const float> samples);
  float pop();
  void clear() { head_ = size_ = 0; }

 private:
  std::vector<float> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct PlaybackMixer {
  FrameResampler resampler;
  // One block at the device rate (rate / 100 samples).
  std::vector<float> output_block;
  OutputQueue output_queue;
  std::shared_ptr<MixerShared> shared;
  // Device channels, at least 1.
  std::size_t frame_width = 1;
  std::vector<float> mix_block;
  float limiter_envelope = 0.0f;
  float limiter_release = kLimiterRelease;
  float limiter_knee_start = kLimiterKneeStart;
};

// The resampler runs from 48 kHz to the device rate. Does not ask for a resync: the opener does.
PlaybackMixer playback_mixer_new(FrameResampler resampler, std::size_t channels, std::shared_ptr<MixerShared> shared);

// Fills the whole slice of interleaved device frames (a trailing partial frame gets one value
// too). Takes the sources lock for the whole fill.
void fill_speaker_output(PlaybackMixer& mixer, std::span<float> output);

// The limiter's step over one block, in place: instant attack, 80 ms release, a 6 dB soft knee
// around -1 dBFS, then every sample clamped to -1..1.
void limit_block(std::span<float> block, float& envelope, float release, float knee_start);

}  // namespace venlox::engine::voice
