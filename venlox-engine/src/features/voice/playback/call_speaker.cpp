#include "venlox/engine/voice/playback/call_speaker.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stop_token>
#include <thread>

#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

namespace {

// The feeder's sleep when no callback wakes it (a stream not yet playing, or paused).
constexpr auto kFeedPark = std::chrono::milliseconds(20);

void note_largest(std::atomic<std::size_t>& largest, std::size_t samples) noexcept {
  if (samples > largest.load(std::memory_order_relaxed)) largest.store(samples, std::memory_order_relaxed);
}

void note_request(SpeakerOutput& output, std::size_t samples) noexcept {
  note_largest(output.largest_request, samples);
  if (output.requests.fetch_add(1, std::memory_order_relaxed) != 0) note_largest(output.largest_playing_request, samples);
}

// The end of every block: what it left silent is counted, and the feeder is woken to refill.
void block_done(SpeakerOutput& output, std::size_t silent) noexcept {
  if (silent != 0) output.silent_samples.fetch_add(silent, std::memory_order_relaxed);
  output.feeder_wake.unpark();
}

template <typename T>
void fill_converted(SpeakerOutput& output, std::span<T> block) noexcept {
  note_request(output, block.size());
  // Converted through a piece on the stack, so the callback allocates nothing.
  std::array<float, 512> piece;
  std::size_t at = 0;
  while (at < block.size()) {
    const std::size_t want = std::min(piece.size(), block.size() - at);
    const std::size_t got = output.ring.pop(piece.data(), want);
    std::transform(piece.begin(), piece.begin() + got, block.begin() + at, speaker_sample<T>);
    at += got;
    if (got < want) break;
  }
  std::fill(block.begin() + at, block.end(), speaker_sample<T>(0.0f));
  block_done(output, block.size() - at);
}

}  // namespace

SpeakerOutput::SpeakerOutput(const SpeakerShape& shape, std::shared_ptr<MixerShared> shared)
    : mixer(playback_mixer_new(resampler_new(48000, shape.sample_rate), shape.channels, std::move(shared))),
      channels(std::max<std::size_t>(shape.channels, 1)),
      feed_block(channels * (shape.sample_rate / 100), 0.0f),
      ring_capacity(channels * shape.sample_rate * kSpeakerRingMs / 1000),
      ring(ring_capacity) {}

std::size_t feed_speaker_ring(SpeakerOutput& output, std::size_t target) {
  std::size_t added = 0;
  const std::size_t step = output.feed_block.size();
  // Only the producer's view of the ring: what it holds is its capacity less the room left.
  const auto held = [&] { return output.ring_capacity - output.ring.write_available(); };
  while (step != 0 && held() < target && output.ring.write_available() >= step) {
    fill_speaker_output(output.mixer, output.feed_block);
    added += output.ring.push(output.feed_block.data(), step);
  }
  return added;
}

std::size_t feed_speaker_ring(SpeakerOutput& output) {
  const std::size_t step = output.feed_block.size();
  const std::size_t playing = output.largest_playing_request.load(std::memory_order_relaxed);
  return feed_speaker_ring(output, (playing != 0 ? playing : step) + kSpeakerLeadBlocks * step);
}

void fill_speaker_block(SpeakerOutput& output, std::span<float> block) noexcept {
  note_request(output, block.size());
  const std::size_t got = output.ring.pop(block.data(), block.size());
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), 0.0f);
  block_done(output, block.size() - got);
}
void fill_speaker_block(SpeakerOutput& output, std::span<std::int16_t> block) noexcept { fill_converted(output, block); }
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint16_t> block) noexcept { fill_converted(output, block); }
void fill_speaker_block(SpeakerOutput& output, std::span<std::int32_t> block) noexcept { fill_converted(output, block); }
void fill_speaker_block(SpeakerOutput& output, std::span<std::uint32_t> block) noexcept { fill_converted(output, block); }

pcmlink::RawOutputCallback speaker_data_callback(std::shared_ptr<SpeakerOutput> output, pcmlink::SampleFormat format) {
  return playback_callback(format, [output = std::move(output)](auto block) { fill_speaker_block(*output, block); });
}

class SpeakerFeeder {
 public:
  explicit SpeakerFeeder(std::shared_ptr<SpeakerOutput> output)
      : output_(std::move(output)), thread_([this](std::stop_token stop) { run(stop, *output_); }) {}
  SpeakerFeeder(const SpeakerFeeder&) = delete;
  SpeakerFeeder& operator=(const SpeakerFeeder&) = delete;
  ~SpeakerFeeder() {
    thread_.request_stop();
    output_->feeder_wake.unpark();
    thread_.join();
  }

 private:
  static void run(std::stop_token stop, SpeakerOutput& output) {
    pthread_setname_np(pthread_self(), "venlox-spk-feed");
    while (!stop.stop_requested()) {
      feed_speaker_ring(output);
      output.feeder_wake.park_for(kFeedPark);
    }
  }

  std::shared_ptr<SpeakerOutput> output_;
  // Last, so that it starts once the rest is made and is joined before the rest goes.
  std::jthread thread_;
};

std::shared_ptr<SpeakerFeeder> start_speaker_feeder(std::shared_ptr<SpeakerOutput> output) {
  return std::make_shared<SpeakerFeeder>(std::move(output));
}

std::expected<SpeakerStream, core::CoreError> open_call_speaker_stream(const pcmlink::AudioDevice& device,
                                                                       std::shared_ptr<MixerShared> mixer,
                                                                       std::shared_ptr<const StreamErrorHook> hook,
                                                                       const OutputStreamBuilder& builder) {
  // Every build attempt plays through the same output, made for the shape chosen for the device,
  // and its feeder runs from then on, so the stream's first block finds the ring filled.
  std::shared_ptr<SpeakerOutput> output;
  std::shared_ptr<SpeakerFeeder> feeder;
  SpeakerCallbackMaker make_callback = [&](const SpeakerShape& shape) {
    if (!output) {
      // Set before the stream exists, so its first fill already trims the backlog; a failed
      // open leaves it set for the next speaker.
      mixer->resync.store(true);
      output = std::make_shared<SpeakerOutput>(shape, mixer);
      feeder = start_speaker_feeder(output);
    }
    return speaker_data_callback(output, shape.format);
  };
  // The shared opener reports a rejected request only when another follows; the call speaker
  // reports the last one too, so its log shows why it has no stream. A voice is heard only as
  // late as the sound server plays it, so the server holds one buffer of it, not two.
  OutputStreamBuilder reporting = [&builder](const pcmlink::AudioDevice& on, pcmlink::StreamParams params,
                                             pcmlink::SampleFormat format, pcmlink::RawOutputCallback data,
                                             pcmlink::ErrorCallback error) {
    params.playback_hold = pcmlink::PlaybackHold::OneBuffer;
    auto built = builder(on, params, format, std::move(data), std::move(error));
    if (!built && !params.buffer_size.is_fixed()) {
      core::diag_logf("[voice] speaker buffer {} rejected ({}); trying the next", buffer_request_text(params.buffer_size),
                      pcmlink::audio_error_text(built.error()));
    }
    return built;
  };
  auto opened = open_speaker_stream(device, make_callback, VoiceErrorReporter{"speaker", std::move(hook)}, reporting);
  if (opened) {
    opened->companion = std::move(feeder);
  } else if (feeder) {
    // The feeder may have taken the resync already; once it has stopped, the next speaker
    // gets it again.
    feeder.reset();
    mixer->resync.store(true);
  }
  return opened;
}

}  // namespace venlox::engine::voice
