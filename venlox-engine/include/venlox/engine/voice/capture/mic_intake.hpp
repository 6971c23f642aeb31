#pragma once
// What runs inside a voice microphone stream while it captures: every block becomes mono signed
// 16-bit samples (each sample scaled to -1..1, the channels of a frame averaged, times 32767,
// clamped and truncated toward zero) pushed into the call's sample ring, and the reader is woken.
// Beside it the error reporter every voice stream carries, the loss hook that announces a lost
// device on the device-event channel, and the task that lets go of a stream.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pcmlink/error.hpp"
#include "pcmlink/model.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/engine/voice/capture/sample_ring.hpp"
#include "venlox/engine/voice/devices/device_events.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"

namespace venlox::engine::voice {

inline constexpr std::size_t kMicScratchSamples = 8192;

// Shared by the data callbacks of one microphone open; only the capture thread locks it.
struct MicCallbackState {
  explicit MicCallbackState(SampleRingProducer ring_producer) : producer(std::move(ring_producer)) {
    scratch.reserve(kMicScratchSamples);
  }
  std::mutex mutex;
  std::vector<std::int16_t> scratch;
  SampleRingProducer producer;
};

// A block of interleaved samples of `channels` channels as mono signed 16-bit, into `mono`
// (emptied first, its storage kept); a trailing partial frame is ignored.
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const float> samples);
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::int16_t> samples);
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::uint16_t> samples);
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::int32_t> samples);
void mix_to_mono(std::vector<std::int16_t>& mono, std::size_t channels, std::span<const std::uint32_t> samples);

// The raw capture callback that hands each block to `on_block` as a span of the format's sample
// type; `on_block` takes a span of each of F32, I16, U16, I32 and U32. None for other formats.
template <typename T, typename OnBlock>
pcmlink::RawInputCallback typed_capture_callback(OnBlock on_block) {
  return [on_block = std::move(on_block)](const pcmlink::InputSampleBlock& block, const pcmlink::InputCallbackInfo&) {
    pcmlink::check_block_format(block.format, pcmlink::SampleTypeFormat<T>::value);
    on_block(std::span<const T>(reinterpret_cast<const T*>(block.data), block.len));
  };
}
template <typename OnBlock>
pcmlink::RawInputCallback capture_callback(pcmlink::SampleFormat format, OnBlock on_block) {
  return for_voice_sample_type<pcmlink::RawInputCallback>(format, [&](auto sample) {
    return typed_capture_callback<decltype(sample)>(std::move(on_block));
  });
}

// One block of interleaved samples of `channels` channels; a trailing partial frame is ignored.
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const float> samples);
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::int16_t> samples);
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::uint16_t> samples);
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::int32_t> samples);
void intake_block(MicCallbackState& state, std::size_t channels, std::span<const std::uint32_t> samples);

// The raw data callback of a capture stream in `format` (one of F32, I16, U16, I32, U32).
pcmlink::RawInputCallback mic_intake_callback(std::shared_ptr<MicCallbackState> state, std::size_t channels,
                                              pcmlink::SampleFormat format);

// Told of every error of a running stream (Xrun included).
using StreamErrorHook = std::function<void(const pcmlink::AudioError&)>;

struct VoiceErrorReporter {
  const char* label = "mic";  // "mic" or "speaker"
  std::shared_ptr<const StreamErrorHook> hook;
};
// Logs every error but Xrun ("[voice] <label> error: <text>"), then hands it to the hook.
void report_stream_error(const VoiceErrorReporter& reporter, const pcmlink::AudioError& error);
pcmlink::ErrorCallback voice_error_callback(VoiceErrorReporter reporter);

// Sends StreamLost{direction, generation} for a lost device, host or stream, once the
// device-event channel exists; other errors it leaves alone.
std::shared_ptr<const StreamErrorHook> new_stream_loss_hook(std::shared_ptr<DeviceEventSlot> events,
                                                            std::uint8_t direction, std::uint64_t generation);

// Pauses the stream, then drops it (which stops it and joins its threads).
void release_stream_task(pcmlink::AudioStream stream);
// The same on the blocking pool, for a coroutine that must not block its executor.
boost::asio::awaitable<void> release_stream_on(boost::asio::thread_pool& pool, pcmlink::AudioStream stream);

}  // namespace venlox::engine::voice
