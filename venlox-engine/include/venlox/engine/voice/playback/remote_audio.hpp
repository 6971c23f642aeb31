#pragma once
// The other members' audio in a call: each subscribed remote audio track gets a drain task
// that takes its decoded 10 ms frames, tells the interface who speaks and how loud each band
// is, and writes the samples as floats into the ring its mixer source reads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/band_levels.hpp"
#include "venlox/engine/voice/call/voice_events.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"
#include "venlox/livekit/media.hpp"

namespace venlox::engine::voice {

// Samples a track's ring holds: 300 ms at 48 kHz mono.
inline constexpr std::size_t kRemoteRingSamples = 14400;
// Quiet frames after the last loud run before speech ends.
inline constexpr std::uint32_t kSpeechHangover = 12;

bool frame_is_loud(std::span<const std::int16_t> samples);

// Speech starts after two loud frames in a row and ends twelve quiet frames after the last
// loud run. `step` answers the new speaking state when it changed.
struct SpeakingTracker {
  bool speaking = false;
  std::uint32_t loud_run = 0;
  std::uint32_t hangover = 0;
  std::optional<bool> step(bool loud);
};

// Writes as many samples as the ring has room for; answers how many went in.
using RingWrite = std::function<std::size_t(std::span<const float>)>;

struct DrainInputs {
  std::string label;
  std::string identity;
  RingWrite ring;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<BandLevelTable> band_table;
  std::shared_ptr<livekit::RemoteAudioStream> track;
  std::shared_ptr<const VoiceEventSink> event_sink;
  bool shared_audio = false;
};

// The per-frame work of a drain task, apart from where the frames come from.
class DrainPass {
 public:
  explicit DrainPass(DrainInputs& inputs);
  void frame(std::span<const std::int16_t> samples, std::chrono::steady_clock::time_point now);
  const SpeakingTracker& speech() const { return speech_; }

 private:
  DrainInputs& inputs_;
  SpeakingTracker speech_;
  BandMeter meter_;
  std::vector<float> buffer_;
};

boost::asio::awaitable<void> remote_audio_drain_task(DrainInputs inputs);

// Registers the track with the run's mixer (an older source of the label replaced) at `gain`;
// the writer of its ring.
RingWrite add_remote_source(core::ProcessContext& process, const std::string& label, const std::string& user_id,
                            float gain);
// Removes the label's source (the mixer logs its counters when any is not zero).
void remove_remote_source(core::ProcessContext& process, const std::string& label);
// Every drain task of the call aborted and every mixer source removed.
void clear_playback_sources(core::ProcessContext& process, PlaybackOutput& playback);

// Opens the call's speaker on the output device, playing the run's mixer, and keeps it in the
// speaker slot (a speaker still open there is released first). Blocking: run on the blocking pool.
core::CoreResult<void> open_voice_playback(core::ProcessContext& process, std::optional<std::string> output_device);
// Takes the call's speaker out of its slot and empties the mixer's echo canceller.
std::optional<SpeakerStream> detach_voice_playback(core::ProcessContext& process);

}  // namespace venlox::engine::voice
