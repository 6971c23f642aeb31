/*
 * Opens a speaker for test sounds and feeds it from a queue. Producers push float samples; the
 * device's callback takes them from the front and converts them to the device's sample format,
 * playing silence where the queue runs dry. The feed's mutex guards its conversion buffer and is
 * taken before the queue's own, which the queue's methods lock themselves. The caller gets the
 * stream together with the queue to push into, the rate and channel count of the open device, and
 * the id of the choice that took effect.
 */
#include "venlox/engine/voice/devices/test_output.hpp"

#include <algorithm>

#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::engine::voice {

namespace {

// The integer formats take the samples out under both locks and convert under the feed's alone,
// so a producer never waits for a conversion.
template <typename T, typename Convert>
void feed_converted(SpeakerFeed& feed, std::span<T> block, Convert convert) {
  std::lock_guard guard(feed.mutex);
  // Grows when a block is larger than any before it and never shrinks here, so later blocks of
  // that size need no allocation.
  if (feed.scratch.size() < block.size()) feed.scratch.resize(block.size(), 0.0f);
  std::span<float> taken(feed.scratch.data(), block.size());
  feed.queue->take_front(taken);
  std::transform(taken.begin(), taken.end(), block.begin(), convert);
}

// The variant of each format, for the typed callback.
void feed_speaker_block(SpeakerFeed& feed, std::span<float> block) { feed_speaker_f32(feed, block); }
void feed_speaker_block(SpeakerFeed& feed, std::span<std::int16_t> block) { feed_speaker_i16(feed, block); }
void feed_speaker_block(SpeakerFeed& feed, std::span<std::uint16_t> block) { feed_speaker_u16(feed, block); }
void feed_speaker_block(SpeakerFeed& feed, std::span<std::int32_t> block) { feed_speaker_i32(feed, block); }
void feed_speaker_block(SpeakerFeed& feed, std::span<std::uint32_t> block) { feed_speaker_u32(feed, block); }

}  // namespace

PlaybackQueue::PlaybackQueue() : samples_(kPlaybackQueueRoom) {}

void PlaybackQueue::push(std::span<const float> samples) {
  std::lock_guard guard(mutex_);
  // A full circular buffer would overwrite its oldest samples, so room is made first. With a
  // capacity of 1000, 900 queued and 300 pushed, the need is 1200 and the capacity becomes 2000.
  if (samples_.size() + samples.size() > samples_.capacity()) {
    samples_.set_capacity(std::max(samples_.capacity() * 2, samples_.size() + samples.size()));
  }
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

void PlaybackQueue::push_keeping_last(std::span<const float> samples, std::size_t most) {
  // Pushing and trimming take the lock separately, since push locks the same mutex itself. With
  // 500 queued, 200 pushed and a limit of 600, the oldest 100 go; between the two steps a reader
  // can see all 700.
  push(samples);
  std::lock_guard guard(mutex_);
  if (samples_.size() > most) samples_.erase_begin(samples_.size() - most);
}

std::size_t PlaybackQueue::size() const {
  std::lock_guard guard(mutex_);
  return samples_.size();
}

void PlaybackQueue::take_front(std::span<float> out) {
  std::lock_guard guard(mutex_);
  // A request for 480 with 300 queued copies 300, empties the queue and fills the last 180 with
  // zeros, so no part of the block is left unwritten.
  const std::size_t taken = std::min(out.size(), samples_.size());
  std::copy_n(samples_.begin(), taken, out.begin());
  samples_.erase_begin(taken);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), 0.0f);
}

SpeakerFeed::SpeakerFeed(std::shared_ptr<PlaybackQueue> playback_queue, std::size_t scratch_room)
    : queue(std::move(playback_queue)) {
  scratch.reserve(scratch_room);
}

void feed_speaker_f32(SpeakerFeed& feed, std::span<float> block) {
  std::lock_guard guard(feed.mutex);
  feed.queue->take_front(block);
}
void feed_speaker_i16(SpeakerFeed& feed, std::span<std::int16_t> block) { feed_converted(feed, block, speaker_i16); }
void feed_speaker_u16(SpeakerFeed& feed, std::span<std::uint16_t> block) { feed_converted(feed, block, speaker_u16); }
void feed_speaker_i32(SpeakerFeed& feed, std::span<std::int32_t> block) { feed_converted(feed, block, speaker_i32); }
void feed_speaker_u32(SpeakerFeed& feed, std::span<std::uint32_t> block) { feed_converted(feed, block, speaker_u32); }

pcmlink::RawOutputCallback speaker_feed_callback(std::shared_ptr<SpeakerFeed> feed, pcmlink::SampleFormat format) {
  return playback_callback(format, [feed = std::move(feed)](auto block) { feed_speaker_block(*feed, block); });
}

std::expected<TestSpeaker, core::CoreError> open_test_speaker(const pcmlink::AudioDevice& device) {
  auto queue = std::make_shared<PlaybackQueue>();
  // One feed per open, made once the rate and channels are chosen and shared by every attempt.
  std::shared_ptr<SpeakerFeed> feed;
  SpeakerCallbackMaker make_callback = [&feed, &queue](const SpeakerShape& shape) {
    // The room is 1/25 second for all channels: 48000 / 25 = 1920 frames, times 2 channels gives
    // 3840 samples.
    if (!feed) feed = std::make_shared<SpeakerFeed>(queue, std::size_t{shape.sample_rate / 25} * shape.channels);
    return speaker_feed_callback(feed, shape.format);
  };
  auto opened = open_speaker_stream(device, make_callback, VoiceErrorReporter{"speaker", nullptr});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return TestSpeaker{std::move(opened->stream), std::move(queue), opened->sample_rate, opened->channels};
}

std::expected<TestOutput, core::CoreError> open_test_output(VoiceAudio& audio, const std::string& requested_id) {
  auto opened = open_with_default_fallback(audio, std::optional<std::string>(requested_id), kDirectionOutput,
                                           open_test_speaker);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // "default" is reported as asked, whatever it resolves to. Asking for "usb" and getting another
  // device reports "default".
  const bool requested_plays = requested_id == "default" || opened->resolved_id == requested_id;
  auto& speaker = opened->opened;
  return TestOutput{std::move(speaker.stream), std::move(speaker.queue), speaker.sample_rate, speaker.channels,
                    requested_plays ? requested_id : std::string("default")};
}

}  // namespace venlox::engine::voice
