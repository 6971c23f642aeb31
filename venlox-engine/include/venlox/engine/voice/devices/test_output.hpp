#pragma once
// The speaker of the voice tests (the mic test's monitor, the test tone, record-and-play-back):
// a speaker stream on the chosen output device that plays, in push order, the float samples
// producers push into its queue (silence while the queue is empty), and the id of the device
// that actually plays. Blocking: run the opener on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "pcmlink/model.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

inline constexpr std::size_t kPlaybackQueueRoom = 192000;

// Interleaved float samples for the stream's rate and channels, nominally in -1..1, still to
// be played. It has room for 192,000 samples from the start and grows beyond that as needed.
class PlaybackQueue {
 public:
  PlaybackQueue();
  void push(std::span<const float> samples);
  // Pushes, then drops the oldest samples until at most `most` are left.
  void push_keeping_last(std::span<const float> samples, std::size_t most);
  // The samples waiting to be played.
  std::size_t size() const;
  // Moves the front samples into `out`, in order, and 0.0 into the rest once the queue is empty.
  void take_front(std::span<float> out);

 private:
  mutable std::mutex mutex_;
  boost::circular_buffer<float> samples_;
};

// The state of a test speaker's data callback. The feed is locked before the queue.
struct SpeakerFeed {
  SpeakerFeed(std::shared_ptr<PlaybackQueue> playback_queue, std::size_t scratch_room);
  std::mutex mutex;
  std::vector<float> scratch;
  std::shared_ptr<PlaybackQueue> queue;
};

// One device block of each format, filled from the queue's front (silence once it is empty).
void feed_speaker_f32(SpeakerFeed& feed, std::span<float> block);
void feed_speaker_i16(SpeakerFeed& feed, std::span<std::int16_t> block);
void feed_speaker_u16(SpeakerFeed& feed, std::span<std::uint16_t> block);
void feed_speaker_i32(SpeakerFeed& feed, std::span<std::int32_t> block);
void feed_speaker_u32(SpeakerFeed& feed, std::span<std::uint32_t> block);

// The raw data callback of a speaker stream in `format` (one of F32, I16, U16, I32, U32).
pcmlink::RawOutputCallback speaker_feed_callback(std::shared_ptr<SpeakerFeed> feed, pcmlink::SampleFormat format);

struct TestSpeaker {
  pcmlink::AudioStream stream;
  std::shared_ptr<PlaybackQueue> queue;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};
std::expected<TestSpeaker, core::CoreError> open_test_speaker(const pcmlink::AudioDevice& device);

struct TestOutput {
  // Already playing; dropping it stops playback and lets the device go.
  pcmlink::AudioStream stream;
  std::shared_ptr<PlaybackQueue> queue;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  // The request when the requested device itself plays, else "default".
  std::string device_id;
};

// `requested_id`: "default", empty, or a listed output device's id text.
std::expected<TestOutput, core::CoreError> open_test_output(VoiceAudio& audio, const std::string& requested_id);

}  // namespace venlox::engine::voice
