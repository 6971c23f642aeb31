/*
 * Carries audio from the device callback into the microphone ring. Each block, in one of five
 * sample formats, is mixed down to 16-bit mono in a shared scratch buffer, pushed to the producer
 * and followed by a wake for the reader. Stream errors go to the log and an optional hook, which
 * can announce a lost stream as a device event. Releasing a stream is handed to a blocking pool.
 */
#include "venlox/engine/voice/capture/mic_intake.hpp"

#include <cmath>
#include <limits>

#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"

namespace venlox::engine::voice {

namespace {

using pcmlink::ErrorKind;
using pcmlink::SampleFormat;

// Each format's sample as a value in -1..1, in single precision.
float unit_value(float s) { return s; }
float unit_value(std::int16_t s) { return static_cast<float>(s) * 0x1p-15f; }
// Unsigned samples rest at the midpoint: 32768 becomes 0 and 0 becomes -1.
float unit_value(std::uint16_t s) { return (static_cast<float>(s) - 32768.0f) * 0x1p-15f; }
float unit_value(std::int32_t s) { return static_cast<float>(s) * 0x1p-31f; }
// Goes through double because float has only 24 bits of precision and would lose the low bits of
// values near the midpoint before 1.0 is subtracted.
float unit_value(std::uint32_t s) { return static_cast<float>(static_cast<double>(s) * 0x1p-31 - 1.0); }

std::int16_t mono_sample(float v) {
  // NaN fails both comparisons below and would reach the cast, where converting it is undefined.
  // The limits are tested first for the same reason.
  if (std::isnan(v)) return 0;
  if (v >= 32767.0f) return 32767;
  if (v <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(v);  // truncates toward zero
}

template <typename T>
void mix_samples(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const T> samples) {
  mono.clear();
  // Also takes a channel count of zero, which would otherwise divide by zero below and never
  // advance the loop.
  if (channels <= 1) {
    for (T s : samples) mono.push_back(mono_sample(unit_value(s) * 32767.0f));
    return;
  }
  const float share = 1.0f / static_cast<float>(channels);
  // Stops at the last whole frame: five stereo samples give two mono ones, and the fifth is
  // dropped. A frame of 0.5 and -0.25 averages to 0.125, scales to 4095.875 and is stored as 4095.
  for (std::size_t frame = 0; frame + channels <= samples.size(); frame += channels) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += unit_value(samples[frame + c]);
    mono.push_back(mono_sample((sum * share) * 32767.0f));
  }
}

template <typename T>
void intake_samples(MicCallbackState& state, std::size_t channels, std::span<const T> samples) {
  // Covers the scratch buffer and the producer for the whole block, so two callbacks on the same
  // state cannot mix their samples.
  std::lock_guard guard(state.mutex);
  mix_samples(state.scratch, channels, samples);
  state.producer.push(state.scratch);
  // After every block, even one that stored nothing; a busy slot only skips this wake.
  state.producer.wake_slot().try_wake();
}

// Only these kinds mean the stream is gone; the hook ignores others, such as an overrun.
bool announces_loss(ErrorKind kind) {
  return kind == ErrorKind::DeviceNotAvailable || kind == ErrorKind::HostUnavailable ||
         kind == ErrorKind::StreamInvalidated;
}

}  // namespace

void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const float> samples) {
  mix_samples(mono, channels, samples);
}
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::int16_t> samples) {
  mix_samples(mono, channels, samples);
}
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::uint16_t> samples) {
  mix_samples(mono, channels, samples);
}
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::int32_t> samples) {
  mix_samples(mono, channels, samples);
}
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::uint32_t> samples) {
  mix_samples(mono, channels, samples);
}

void intake_block(MicCallbackState& state, std::size_t channels, std::span<const float> samples) {
  intake_samples(state, channels, samples);
}
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::int16_t> samples) {
  intake_samples(state, channels, samples);
}
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::uint16_t> samples) {
  intake_samples(state, channels, samples);
}
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::int32_t> samples) {
  intake_samples(state, channels, samples);
}
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::uint32_t> samples) {
  intake_samples(state, channels, samples);
}

pcmlink::RawInputCallback mic_intake_callback(std::shared_ptr<MicCallbackState> state, std::size_t channels,
                                              SampleFormat format) {
  // The callback shares ownership of the state, which therefore lives as long as the stream holds
  // the callback. The sample type in the span selects the intake_block overload.
  return capture_callback(format, [state = std::move(state), channels](auto samples) {
    intake_block(*state, channels, samples);
  });
}

void report_stream_error(const VoiceErrorReporter& reporter, const pcmlink::AudioError& error) {
  // Overruns stay out of the log but still reach the hook.
  if (error.kind != ErrorKind::Xrun) {
    core::diag_logf("[voice] {} error: {}", reporter.label, pcmlink::audio_error_text(error));
  }
  // Both the pointer and the hook behind it may be empty.
  if (reporter.hook && *reporter.hook) (*reporter.hook)(error);
}

pcmlink::ErrorCallback voice_error_callback(VoiceErrorReporter reporter) {
  return [reporter = std::move(reporter)](pcmlink::AudioError error) { report_stream_error(reporter, error); };
}

std::shared_ptr<const StreamErrorHook> new_stream_loss_hook(std::shared_ptr<DeviceEventSlot> events,
                                                            std::uint8_t direction, std::uint64_t generation) {
  return std::make_shared<const StreamErrorHook>(
      [events = std::move(events), direction, generation](const pcmlink::AudioError& error) {
        if (!announces_loss(error.kind)) return;
        events->send(StreamLost{direction, generation});
      });
}

void release_stream_task(pcmlink::AudioStream stream) {
  pcmlink::stream_pause(stream);
  // Dropping it here stops it, releases its callbacks and joins its threads.
  auto dropped = std::move(stream);
}

boost::asio::awaitable<void> release_stream_on(boost::asio::thread_pool& pool, pcmlink::AudioStream stream) {
  // Joining the stream's threads can block, so it runs on the pool and not on the coroutine's own
  // thread. The lambda is mutable because it moves its captured stream out, which also means it
  // can run only once.
  auto release = [stream = std::move(stream)]() mutable { release_stream_task(std::move(stream)); };
  auto released = core::on_blocking_pool(pool, std::move(release));
  co_await std::move(released);
}

}  // namespace venlox::engine::voice
