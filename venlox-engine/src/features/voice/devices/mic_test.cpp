/*
 * Opens a microphone for a test and sends what it hears as mono 16-bit chunks. Opening tries the
 * requested input with a fallback to the default one; each device tried gets a sink of its own,
 * shared by the callbacks made for it. From then on the device's callback mixes each block into
 * the sink's buffer and, unless muted, sends a copy with the sample rate.
 */
#include "venlox/engine/voice/devices/mic_test.hpp"

#include <span>

#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"
#include "venlox/engine/voice/devices/voice_streams.hpp"

namespace venlox::engine::voice {

namespace {

template <typename T>
void send_mic_test_block(MicTestSink& sink, std::size_t channels, std::uint32_t sample_rate, std::span<const T> samples) {
  // Guards the scratch buffer, which each block overwrites; callbacks made for several opening
  // attempts share one sink.
  std::lock_guard guard(sink.mutex);
  mix_to_mono(sink.scratch, channels, samples);
  // Read once per block; a change takes effect from the next one.
  if (sink.muted->load(std::memory_order_relaxed)) return;
  // A receiver that is gone costs only this copy.
  sink.sender.send(MicTestChunk{std::vector<std::int16_t>(sink.scratch.begin(), sink.scratch.end()), sample_rate});
}

}  // namespace

MicTestSink::MicTestSink(SelfMutedFlag muted_flag, MicTestSender chunk_sender)
    : muted(std::move(muted_flag)), sender(std::move(chunk_sender)) {
  // Room is set aside up front, so blocks that fit it are mixed without growing the buffer.
  scratch.reserve(kMicScratchSamples);
}

pcmlink::RawInputCallback mic_test_callback(std::shared_ptr<MicTestSink> sink, std::size_t channels,
                                            std::uint32_t sample_rate, pcmlink::SampleFormat format) {
  return capture_callback(format, [sink = std::move(sink), channels, sample_rate](auto samples) {
    send_mic_test_block(*sink, channels, sample_rate, samples);
  });
}

std::expected<MicTestStream, core::CoreError> open_mic_test_sink_stream(const pcmlink::AudioDevice& device,
                                                                        const SelfMutedFlag& muted,
                                                                        const MicTestSender& sender) {
  auto sink = std::make_shared<MicTestSink>(muted, sender);
  CaptureCallbackMaker make_callback = [sink](const CaptureShape& shape) {
    return mic_test_callback(sink, shape.channels, shape.sample_rate, shape.format);
  };
  auto opened = open_capture_stream(device, make_callback, VoiceErrorReporter{"mic", nullptr});
  if (!opened) return std::unexpected(std::move(opened.error()));
  return MicTestStream{std::move(opened->stream), opened->sample_rate};
}

std::expected<MicTestStream, core::CoreError> open_mic_test_stream(VoiceAudio& audio, std::string id,
                                                                   MicTestSender sender, SelfMutedFlag muted) {
  // The sender and the muted flag are copied into each sink rather than moved, since a fallback
  // calls this a second time. The captures are references, so the lambda must not outlive this
  // call.
  auto open = [&](const pcmlink::AudioDevice& device) { return open_mic_test_sink_stream(device, muted, sender); };
  auto opened = open_with_default_fallback(audio, std::optional<std::string>(std::move(id)), kDirectionInput, open);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return std::move(opened->opened);
}

}  // namespace venlox::engine::voice
