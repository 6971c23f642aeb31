#pragma once
// Building a stream on a device of either host, playing, pausing and releasing it. The typed
// entries fix the stream's sample format by the callback's sample type and hand the callback
// samples of that type; the raw ones take the format as an argument. Build errors are returned;
// errors of a running stream reach only its error callback. Callbacks never run on the thread
// that built the stream.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <variant>

#include "pcmlink/alsa/stream.hpp"
#include "pcmlink/error.hpp"
#include "pcmlink/host.hpp"
#include "pcmlink/model.hpp"
#include "pcmlink/pulse/stream.hpp"

namespace pcmlink {

// A 24-bit sample in a four-byte slot, the value in the low three bytes.
struct Int24Sample {
  std::int32_t value = 0;
};
struct UInt24Sample {
  std::uint32_t value = 0;
};

template <typename T>
struct SampleTypeFormat;
template <> struct SampleTypeFormat<std::int8_t> { static constexpr SampleFormat value = SampleFormat::I8; };
template <> struct SampleTypeFormat<std::int16_t> { static constexpr SampleFormat value = SampleFormat::I16; };
template <> struct SampleTypeFormat<Int24Sample> { static constexpr SampleFormat value = SampleFormat::I24; };
template <> struct SampleTypeFormat<std::int32_t> { static constexpr SampleFormat value = SampleFormat::I32; };
template <> struct SampleTypeFormat<std::int64_t> { static constexpr SampleFormat value = SampleFormat::I64; };
template <> struct SampleTypeFormat<std::uint8_t> { static constexpr SampleFormat value = SampleFormat::U8; };
template <> struct SampleTypeFormat<std::uint16_t> { static constexpr SampleFormat value = SampleFormat::U16; };
template <> struct SampleTypeFormat<UInt24Sample> { static constexpr SampleFormat value = SampleFormat::U24; };
template <> struct SampleTypeFormat<std::uint32_t> { static constexpr SampleFormat value = SampleFormat::U32; };
template <> struct SampleTypeFormat<std::uint64_t> { static constexpr SampleFormat value = SampleFormat::U64; };
template <> struct SampleTypeFormat<float> { static constexpr SampleFormat value = SampleFormat::F32; };
template <> struct SampleTypeFormat<double> { static constexpr SampleFormat value = SampleFormat::F64; };

template <typename T>
using InputDataCallback = std::function<void(std::span<const T>, const InputCallbackInfo&)>;
template <typename T>
using OutputDataCallback = std::function<void(std::span<T>, const OutputCallbackInfo&)>;

class AudioStream {
 public:
  using Backend = std::variant<std::unique_ptr<PulseAudioStream>, std::unique_ptr<AlsaStream>>;
  explicit AudioStream(Backend backend) : backend_(std::move(backend)) {}
  AudioStream(AudioStream&&) noexcept = default;
  AudioStream& operator=(AudioStream&&) noexcept = default;

  AudioHostKind host_kind() const {
    return std::holds_alternative<std::unique_ptr<AlsaStream>>(backend_) ? AudioHostKind::ALSA : AudioHostKind::PulseAudio;
  }
  PulseAudioStream* pulse() const;
  AlsaStream* alsa() const;

 private:
  Backend backend_;
};

std::expected<AudioStream, AudioError> build_raw_input_stream(const AudioDevice& device, const StreamParams& params,
                                                              SampleFormat format, RawInputCallback data,
                                                              ErrorCallback error);
std::expected<AudioStream, AudioError> build_raw_output_stream(const AudioDevice& device, const StreamParams& params,
                                                               SampleFormat format, RawOutputCallback data,
                                                               ErrorCallback error);

// A block in another format than the stream's is a broken invariant of the hosts.
void check_block_format(SampleFormat block, SampleFormat expected);

template <typename T>
std::expected<AudioStream, AudioError> build_input_stream(const AudioDevice& device, const StreamParams& params,
                                                          InputDataCallback<T> data, ErrorCallback error) {
  constexpr SampleFormat format = SampleTypeFormat<T>::value;
  RawInputCallback raw = [data = std::move(data)](const InputSampleBlock& block, const InputCallbackInfo& info) {
    check_block_format(block.format, format);
    data(std::span<const T>(reinterpret_cast<const T*>(block.data), block.len), info);
  };
  return build_raw_input_stream(device, params, format, std::move(raw), std::move(error));
}

template <typename T>
std::expected<AudioStream, AudioError> build_output_stream(const AudioDevice& device, const StreamParams& params,
                                                           OutputDataCallback<T> data, ErrorCallback error) {
  constexpr SampleFormat format = SampleTypeFormat<T>::value;
  RawOutputCallback raw = [data = std::move(data)](SampleBlock& block, const OutputCallbackInfo& info) {
    check_block_format(block.format, format);
    data(std::span<T>(reinterpret_cast<T*>(block.data), block.len), info);
  };
  return build_raw_output_stream(device, params, format, std::move(raw), std::move(error));
}

// Starts (or resumes) the stream; blocks until the host has answered.
std::expected<void, AudioError> stream_play(AudioStream& stream);
// Asks the host to pause; what came of it is not reported.
void stream_pause(AudioStream& stream);

// The PulseAudio requests a build sends, after the checks every build makes (channels, rate,
// a fixed buffer of 0) and the PulseAudio ones (a format it carries, a buffer within 4 MiB).
std::expected<PlaybackStreamRequest, AudioError> pulse_playback_request(std::uint32_t sink_index,
                                                                        const StreamParams& params,
                                                                        SampleFormat format);
std::expected<RecordStreamRequest, AudioError> pulse_record_request(std::uint32_t source_index,
                                                                    const StreamParams& params, SampleFormat format);

}  // namespace pcmlink
