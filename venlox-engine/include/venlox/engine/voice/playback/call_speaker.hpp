#pragma once
// The call's speaker stream: the voice speaker opened on a device, played from the playback
// mixer. The sound server's real-time thread must never wait, so its data callback only takes
// samples out of a lock-free single-producer single-consumer ring (silence when it runs dry);
// a feeder thread of the stream's own runs the mixer, which takes the sources' locks, and
// keeps the ring a little ahead of the callback. Each open asks the mixer to start every
// remote voice afresh, so delay that built up while nothing played is not played out.
// Blocking: run it on the blocking pool.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "pcmlink/model.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/capture/sample_ring.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/playback_mixer.hpp"
#include "venlox/engine/voice/playback/source_ring.hpp"
#include "venlox/engine/voice/playback/voice_speaker.hpp"

namespace venlox::engine::voice {

// How far the feeder keeps the ring ahead of the callback: the largest block the callback asks
// for once the stream plays (one mixer block before it asked) and one mixer block more, the
// margin for a feeder that is slow to run after the callback woke it. The ring is topped up in
// whole mixer blocks, so it holds up to one more.
inline constexpr std::size_t kSpeakerLeadBlocks = 1;
// The ring holds 200 ms of device samples.
inline constexpr std::uint32_t kSpeakerRingMs = 200;

// One speaker stream's playback: the mixer and its block on the feeding side, the ring between
// the feeder and the data callback, and what the callback reports back without a lock.
struct SpeakerOutput {
  SpeakerOutput(const SpeakerShape& shape, std::shared_ptr<MixerShared> shared);
  PlaybackMixer mixer;
  std::size_t channels = 1;
  // 10 ms of interleaved device samples, what one feed step mixes.
  std::vector<float> feed_block;
  std::size_t ring_capacity = 0;
  SourceRing ring;
  // The callback's side: the largest block it asked for, the largest but the first (a sound
  // server's first request is its whole buffer, to be filled before anything plays, and is
  // answered with what the ring holds), how many it asked for, and the samples it had to leave
  // silent.
  std::atomic<std::size_t> largest_request{0};
  std::atomic<std::size_t> largest_playing_request{0};
  std::atomic<std::uint64_t> requests{0};
  std::atomic<std::uint64_t> silent_samples{0};
  // Unparked by the callback after every block it took, so the feeder refills the ring at once.
  RingParker feeder_wake;
};

// The feeder's step: mixes 10 ms blocks into the ring until it holds `target` interleaved
// samples (or no other block fits); returns how many it added.
std::size_t feed_speaker_ring(SpeakerOutput& output, std::size_t target);
// The same up to the lead the callback's blocks call for.
std::size_t feed_speaker_ring(SpeakerOutput& output);

// One device block, on the sound server's thread: the ring's samples in order, converted to the
// format, and silence for whatever the ring does not hold. Takes no lock and allocates nothing.
void fill_speaker_block(SpeakerOutput& output, std::span<float> block) noexcept;
void fill_speaker_block(SpeakerOutput& output, std::span<std::int16_t> block) noexcept;
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint16_t> block) noexcept;
void fill_speaker_block(SpeakerOutput& output, std::span<std::int32_t> block) noexcept;
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint32_t> block) noexcept;

// The raw data callback for `format` (one of F32, I16, U16, I32, U32).
pcmlink::RawOutputCallback speaker_data_callback(std::shared_ptr<SpeakerOutput> output, pcmlink::SampleFormat format);

// A thread ("venlox-spk-feed") that runs `feed_speaker_ring` whenever the callback took a
// block (and at least every 20 ms) until it is released.
class SpeakerFeeder;
std::shared_ptr<SpeakerFeeder> start_speaker_feeder(std::shared_ptr<SpeakerOutput> output);

// Opens and starts the speaker on the device, playing the mixer; errors go to the hook (the
// loss hook of this opening's generation) after being logged with the label "speaker".
std::expected<SpeakerStream, core::CoreError> open_call_speaker_stream(
    const pcmlink::AudioDevice& device, std::shared_ptr<MixerShared> mixer, std::shared_ptr<const StreamErrorHook> hook,
    const OutputStreamBuilder& builder = build_device_output_stream);

}  // namespace venlox::engine::voice
