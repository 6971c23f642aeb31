#include "venlox/engine/voice/playback/call_speaker.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

namespace {

constexpr auto kFeedGap = std::chrono::milliseconds(2);

void note_request(SpeakerOutput& output, std::size_t samples) noexcept {
  if (samples > output.largest_request.load(std::memory_order_relaxed))
    output.largest_request.store(samples, std::memory_order_relaxed);
}

void note_silence(SpeakerOutput& output, std::size_t samples) noexcept {
  if (samples != 0) output.silent_samples.fetch_add(samples, std::memory_order_relaxed);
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
  note_silence(output, block.size() - at);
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
  const std::size_t largest = std::max(output.largest_request.load(std::memory_order_relaxed), 2 * step);
  return feed_speaker_ring(output, largest + kSpeakerLeadBlocks * step);
}

void fill_speaker_block(SpeakerOutput& output, std::span<float> block) noexcept {
  note_request(output, block.size());
  const std::size_t got = output.ring.pop(block.data(), block.size());
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(got), block.end(), 0.0f);
  note_silence(output, block.size() - got);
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
      : thread_([this, output = std::move(output)](std::stop_token stop) { run(stop, *output); }) {}
  SpeakerFeeder(const SpeakerFeeder&) = delete;
  SpeakerFeeder& operator=(const SpeakerFeeder&) = delete;
  ~SpeakerFeeder() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  void run(std::stop_token stop, SpeakerOutput& output) {
    pthread_setname_np(pthread_self(), "venlox-spk-feed");
    std::unique_lock guard(mutex_);
    while (!stop.stop_requested()) {
      guard.unlock();
      feed_speaker_ring(output);
      guard.lock();
      // Woken early only by the release.
      wake_.wait_for(guard, stop, kFeedGap, [] { return false; });
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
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
  // reports the last one too, so its log shows why it has no stream.
  OutputStreamBuilder reporting = [&builder](const pcmlink::AudioDevice& on, const pcmlink::StreamParams& params,
                                             pcmlink::SampleFormat format, pcmlink::RawOutputCallback data,
                                             pcmlink::ErrorCallback error) {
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
