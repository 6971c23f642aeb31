#pragma once
// The microphone of the voice tests (the mic test and record-and-play-back): the device chosen
// and opened as a call's microphone is (with the same single fallback to the default device,
// but regardless of VENLOX_DISABLE_MIC), and every captured block sent, as mono signed 16-bit
// samples with the stream's rate, over an unbounded channel; nothing is sent while the voice
// session's self-mute flag is set. A lost device is only logged. Blocking: run it on the
// blocking pool.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pcmlink/model.hpp"
#include "pcmlink/stream.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/unbounded_channel.hpp"
#include "venlox/engine/voice/capture/self_mute.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

struct MicTestChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 0;
};

using MicTestSender = core::UnboundedSender<MicTestChunk>;

// Shared by the data callbacks of one open; only the capture thread locks it.
struct MicTestSink {
  MicTestSink(SelfMutedFlag muted_flag, MicTestSender chunk_sender);
  std::mutex mutex;
  std::vector<std::int16_t> scratch;
  SelfMutedFlag muted;
  MicTestSender sender;
};

// The raw data callback of a capture stream in `format` (one of F32, I16, U16, I32, U32) with
// `channels` channels at `sample_rate`.
pcmlink::RawInputCallback mic_test_callback(std::shared_ptr<MicTestSink> sink, std::size_t channels,
                                            std::uint32_t sample_rate, pcmlink::SampleFormat format);

struct MicTestStream {
  pcmlink::AudioStream stream;
  std::uint32_t sample_rate = 0;
};

std::expected<MicTestStream, core::CoreError> open_mic_test_sink_stream(const pcmlink::AudioDevice& device,
                                                                        const SelfMutedFlag& muted,
                                                                        const MicTestSender& sender);
// `id` as the user chose it: empty, "default" or a listed device's id text.
std::expected<MicTestStream, core::CoreError> open_mic_test_stream(VoiceAudio& audio, std::string id,
                                                                   MicTestSender sender, SelfMutedFlag muted);

}  // namespace venlox::engine::voice
