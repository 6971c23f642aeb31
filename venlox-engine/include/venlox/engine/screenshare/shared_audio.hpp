#pragma once
// The share's sound: what the helper records of the computer's output, published as a second
// track "screenshare-audio" of 48 kHz mono 10 ms frames. The helper's samples are down-mixed
// and brought to 48 kHz by linear interpolation; an echo canceller, told by the playback mixer
// what the call itself plays, takes the call's own voices out before the frames are sent, so
// that the others never hear themselves back. Every failure leaves the picture running.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/capture/messages.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/capture/audio_processor.hpp"
#include "venlox/engine/voice/capture/voice_apm.hpp"
#include "venlox/livekit/media.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::screenshare {

inline constexpr std::uint32_t kSharedAudioRate = 48000;
inline constexpr std::size_t kSharedAudioFrame = 480;
using SharedAudioFrame = std::array<std::int16_t, kSharedAudioFrame>;

// The conversion's state, carried between the helper's messages.
struct SharedAudioResampler {
  std::vector<float> floats;           // mono, not yet converted
  std::vector<std::int16_t> converted; // 48 kHz, not yet cut into frames
  double position = 0.0;               // in source samples from the start of `floats`
  std::uint32_t rate = 0;
};

// Follows a new source rate: the unconverted floats and the position go, what was converted
// stays. False when the rate is the same.
bool follow_source_rate(SharedAudioResampler& resampler, std::uint32_t rate);
// Groups of `channels` (0 counts as 1; an incomplete last group is dropped) to their mean,
// scaled to -1..1, appended to the floats.
void downmix_append(SharedAudioResampler& resampler, std::span<const std::int16_t> samples, std::uint32_t channels);
// The floats to 48 kHz samples (a plain copy at 48 kHz, linear interpolation otherwise).
void convert_to_output_rate(SharedAudioResampler& resampler);
// Every whole 480-sample frame of the converted queue, in order.
std::vector<SharedAudioFrame> cut_frames(SharedAudioResampler& resampler);

// The echo canceller's settings: echo cancellation and nothing else.
voice::ApmConfig shared_audio_apm_config();

// The share task's side of the sound.
struct SharedAudio {
  bool published = false;
  std::shared_ptr<livekit::LocalAudioSource> source;
  std::optional<SharedAudioResampler> resampler;
  std::shared_ptr<voice::AudioProcessor> echo_canceller;
};

// An announcement: the first publishes the track and arms the echo canceller, a later one
// follows a rate change.
boost::asio::awaitable<void> screenshare_audio_publish(std::shared_ptr<core::AppState> state, SharedAudio& audio,
                                                       std::weak_ptr<livekit::Room> room, capture::AudioFormat format);
// Converts, cuts, cancels the echo in each frame, and hands the frames to `deliver` (the
// source's push); returns the frames sent.
std::size_t shared_audio_frame(SharedAudio& audio, const capture::AudioFrame& frame,
                               const std::function<bool(std::span<const std::int16_t>)>& deliver);
// The helper lost the sound: the track is withdrawn and the interface told why.
boost::asio::awaitable<void> shared_audio_stop(std::shared_ptr<core::AppState> state, SharedAudio& audio,
                                               std::weak_ptr<livekit::Room> room, std::string reason);

// Empties the slot through which the playback mixer feeds the share's echo canceller.
void clear_shared_audio_ref(core::AppState& state);

}  // namespace venlox::engine::screenshare
