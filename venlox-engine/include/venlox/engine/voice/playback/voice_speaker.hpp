#pragma once
// Opening a voice speaker: the device's default output configuration's channel count, the
// format and rate voice streams choose, a fixed buffer of 20 ms on PulseAudio or 40 ms on ALSA
// and else the host's default, the stream started; its data callback comes from the caller (the
// voice tests' queue, or a call's mixer). Beside it the conversions of a float sample into the
// integer formats a speaker may play. Blocking: run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>

#include "pcmlink/error.hpp"
#include "pcmlink/model.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"

namespace venlox::engine::voice {

// What a speaker stream's data callback is built for.
struct SpeakerShape {
  pcmlink::SampleFormat format = pcmlink::SampleFormat::F32;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
// The data callback of one build attempt; only ever asked for F32, I16, U16, I32 or U32.
using SpeakerCallbackMaker = std::function<pcmlink::RawOutputCallback(const SpeakerShape& shape)>;

struct SpeakerStream {
  // What runs beside the stream for it (the call speaker's feeder); declared first, so it is
  // released after the stream has stopped calling back.
  std::shared_ptr<void> companion;
  pcmlink::AudioStream stream;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// Builds one output stream; the real one asks the device's host (tests hand one that refuses).
using OutputStreamBuilder = std::function<std::expected<pcmlink::AudioStream, pcmlink::AudioError>(
    const pcmlink::AudioDevice& device, const pcmlink::StreamParams& params, pcmlink::SampleFormat format,
    pcmlink::RawOutputCallback data, pcmlink::ErrorCallback error)>;
std::expected<pcmlink::AudioStream, pcmlink::AudioError> build_device_output_stream(
    const pcmlink::AudioDevice& device, const pcmlink::StreamParams& params, pcmlink::SampleFormat format,
    pcmlink::RawOutputCallback data, pcmlink::ErrorCallback error);

std::expected<SpeakerStream, core::CoreError> open_speaker_stream(const pcmlink::AudioDevice& device,
                                                                  const SpeakerCallbackMaker& make_callback,
                                                                  const VoiceErrorReporter& reporter,
                                                                  const OutputStreamBuilder& builder = build_device_output_stream);

// "output config: <error>" and "speaker stream play: <error>".
core::CoreError output_config_error(const pcmlink::AudioError& error);
core::CoreError speaker_play_error(const pcmlink::AudioError& error);

// A sample in -1..1 as each integer format plays it: scaled, clamped, truncated toward zero; a
// NaN gives 0. The unsigned formats are offset by half their range, so 0.0 is their mid-level.
std::int16_t speaker_i16(float x);
std::uint16_t speaker_u16(float x);
std::int32_t speaker_i32(float x);
std::uint32_t speaker_u32(float x);

// The same conversions by sample type (float passes unchanged).
template <typename T>
T speaker_sample(float x);
template <> inline float speaker_sample<float>(float x) { return x; }
template <> inline std::int16_t speaker_sample<std::int16_t>(float x) { return speaker_i16(x); }
template <> inline std::uint16_t speaker_sample<std::uint16_t>(float x) { return speaker_u16(x); }
template <> inline std::int32_t speaker_sample<std::int32_t>(float x) { return speaker_i32(x); }
template <> inline std::uint32_t speaker_sample<std::uint32_t>(float x) { return speaker_u32(x); }

// The raw playback callback that hands each block to `on_block` as a span of the format's
// sample type; `on_block` takes a span of each of F32, I16, U16, I32 and U32.
template <typename T, typename OnBlock>
pcmlink::RawOutputCallback typed_playback_callback(OnBlock on_block) {
  return [on_block = std::move(on_block)](pcmlink::SampleBlock& block, const pcmlink::OutputCallbackInfo&) {
    pcmlink::check_block_format(block.format, pcmlink::SampleTypeFormat<T>::value);
    on_block(std::span<T>(reinterpret_cast<T*>(block.data), block.len));
  };
}
template <typename OnBlock>
pcmlink::RawOutputCallback playback_callback(pcmlink::SampleFormat format, OnBlock on_block) {
  return for_voice_sample_type<pcmlink::RawOutputCallback>(format, [&](auto sample) {
    return typed_playback_callback<decltype(sample)>(std::move(on_block));
  });
}

}  // namespace venlox::engine::voice
