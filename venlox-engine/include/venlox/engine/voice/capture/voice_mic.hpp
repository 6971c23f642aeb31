#pragma once
// Opening the microphone of a voice call: refused when VENLOX_DISABLE_MIC is set, a new stream
// generation, the device chosen from the saved id, the stream built at 48 kHz where the device
// allows (10 ms blocks on PulseAudio, 40 ms on ALSA, else the host's default buffer) and started,
// and one fallback to the host's default input when the saved device fails. Blocking: run it on
// the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pcmlink/host.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/capture/sample_ring.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

struct MicStream {
  pcmlink::AudioStream stream;
  SampleRingConsumer samples;
  std::uint32_t sample_rate = 0;
};

struct OpenedMic {
  MicStream mic;
  std::optional<std::string> device_id;
  std::uint64_t generation = 0;
};

struct CaptureStream {
  pcmlink::AudioStream stream;
  std::uint32_t sample_rate = 0;
};

// What a capture stream's data callback is built for.
struct CaptureShape {
  std::size_t channels = 1;
  pcmlink::SampleFormat format = pcmlink::SampleFormat::F32;
  std::uint32_t sample_rate = 0;
};
// The data callback of one build attempt.
using CaptureCallbackMaker = std::function<pcmlink::RawInputCallback(const CaptureShape& shape)>;

// Opens and starts a capture stream on the device: its default input configuration's channel
// count, the format and rate voice streams choose, 10 ms blocks on PulseAudio or 40 ms on ALSA
// and else the host's default buffer, each block going to the maker's callback.
std::expected<CaptureStream, core::CoreError> open_capture_stream(const pcmlink::AudioDevice& device,
                                                                  const CaptureCallbackMaker& make_callback,
                                                                  const VoiceErrorReporter& reporter);

// Opens and starts a capture stream on the device whose blocks land in a new sample ring.
std::expected<MicStream, core::CoreError> open_mic_stream(const pcmlink::AudioDevice& device,
                                                          std::shared_ptr<const StreamErrorHook> hook);
std::expected<OpenedMic, core::CoreError> open_voice_mic(VoiceAudio& audio, std::optional<std::string> requested);
// The same under a generation the caller took.
std::expected<OpenedMic, core::CoreError> open_voice_mic_as(VoiceAudio& audio, std::optional<std::string> requested,
                                                            std::uint64_t generation);

}  // namespace venlox::engine::voice
