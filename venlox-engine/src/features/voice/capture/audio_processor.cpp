/*
 * Puts WebRTC's AudioProcessing behind the engine's own types. A configuration is translated field
 * by field, applied to a newly built native processor and kept in a shared AudioProcessor, whose
 * sample rate sets the block size from then on. Capture blocks are processed in place as 16-bit
 * mono, while render blocks are only analysed, by the same native instance. Failures travel as the
 * native code inside ApmError, and apm_error_text turns that code into words.
 */
#include "venlox/engine/voice/capture/audio_processor.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>

#include "venlox/livekit/webrtc_deleters.hpp"  // before any WebRTC header
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

namespace venlox::engine::voice {

struct NativeProcessor {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
};

// Deleting needs the complete type, so the deleter is defined here, below the struct. It gives up
// the one reference that the struct holds on the native processor.
void NativeProcessorDeleter::operator()(NativeProcessor* native) const { delete native; }

namespace {

using NativeConfig = webrtc::AudioProcessing::Config;

NativeConfig::NoiseSuppression::Level native_level(ApmProcessingConfig::NoiseSuppression::Level level) {
  using Level = ApmProcessingConfig::NoiseSuppression::Level;
  switch (level) {
    case Level::Low: return NativeConfig::NoiseSuppression::kLow;
    case Level::Moderate: return NativeConfig::NoiseSuppression::kModerate;
    case Level::High: return NativeConfig::NoiseSuppression::kHigh;
    case Level::VeryHigh: return NativeConfig::NoiseSuppression::kVeryHigh;
  }
  // Reached only by a value outside the four enumerators, such as a number cast to the enum.
  return NativeConfig::NoiseSuppression::kModerate;
}

NativeConfig native_config(const ApmProcessingConfig& c) {
  // Starts from WebRTC's defaults, and a field that is not copied below keeps its default. A
  // setting added to ApmProcessingConfig therefore has no effect until it gets a line here.
  NativeConfig n;
  n.pipeline.maximum_internal_processing_rate = c.pipeline.maximum_internal_processing_rate;
  n.pipeline.multi_channel_render = c.pipeline.multi_channel_render;
  n.pipeline.multi_channel_capture = c.pipeline.multi_channel_capture;
  n.pre_amplifier.enabled = c.pre_amplifier.enabled;
  n.pre_amplifier.fixed_gain_factor = c.pre_amplifier.fixed_gain_factor;
  n.capture_level_adjustment.enabled = c.capture_level_adjustment.enabled;
  n.capture_level_adjustment.pre_gain_factor = c.capture_level_adjustment.pre_gain_factor;
  n.capture_level_adjustment.post_gain_factor = c.capture_level_adjustment.post_gain_factor;
  n.capture_level_adjustment.analog_mic_gain_emulation.enabled = c.capture_level_adjustment.analog_mic_gain_emulation.enabled;
  n.capture_level_adjustment.analog_mic_gain_emulation.initial_level =
      c.capture_level_adjustment.analog_mic_gain_emulation.initial_level;
  n.high_pass_filter.enabled = c.high_pass_filter.enabled;
  n.high_pass_filter.apply_in_full_band = c.high_pass_filter.apply_in_full_band;
  n.echo_canceller.enabled = c.echo_canceller.enabled;
  n.echo_canceller.mobile_mode = c.echo_canceller.mobile_mode;
  n.echo_canceller.export_linear_aec_output = c.echo_canceller.export_linear_aec_output;
  n.echo_canceller.enforce_high_pass_filtering = c.echo_canceller.enforce_high_pass_filtering;
  n.noise_suppression.enabled = c.noise_suppression.enabled;
  n.noise_suppression.level = native_level(c.noise_suppression.level);
  n.noise_suppression.analyze_linear_aec_output_when_available =
      c.noise_suppression.analyze_linear_aec_output_when_available;
  n.transient_suppression.enabled = c.transient_suppression.enabled;
  n.gain_controller1.enabled = c.gain_controller1.enabled;
  n.gain_controller1.analog_gain_controller.enabled = c.gain_controller1.analog_gain_controller.enabled;
  n.gain_controller1.analog_gain_controller.clipping_predictor.enabled =
      c.gain_controller1.analog_gain_controller.clipping_predictor.enabled;
  n.gain_controller2.enabled = c.gain_controller2.enabled;
  n.gain_controller2.fixed_digital.gain_db = c.gain_controller2.fixed_digital.gain_db;
  const auto& adaptive = c.gain_controller2.adaptive_digital;
  n.gain_controller2.adaptive_digital.enabled = adaptive.enabled;
  n.gain_controller2.adaptive_digital.headroom_db = adaptive.headroom_db;
  n.gain_controller2.adaptive_digital.max_gain_db = adaptive.max_gain_db;
  n.gain_controller2.adaptive_digital.initial_gain_db = adaptive.initial_gain_db;
  n.gain_controller2.adaptive_digital.max_gain_change_db_per_second = adaptive.max_gain_change_db_per_second;
  n.gain_controller2.adaptive_digital.max_output_noise_level_dbfs = adaptive.max_output_noise_level_dbfs;
  return n;
}

// WebRTC writes its own diagnostics to stderr by default (the configuration of every new
// processor, for one); only its errors are worth a line.
void quiet_native_logging() {
  // The log level belongs to the whole process, so it is set once however many processors are
  // created, even when several threads create them together.
  static std::once_flag once;
  std::call_once(once, [] { rtc::LogMessage::LogToDebug(rtc::LS_ERROR); });
}

std::expected<void, ApmError> native_result(int code) {
  if (code == webrtc::AudioProcessing::kNoError) return {};
  return std::unexpected(ApmError{code});
}

}  // namespace

std::string apm_error_text(ApmError error) {
  // The order is the mapping: entry 0 is code -1, entry 12 is code -13. Moving or inserting a text
  // shifts the meaning of those after it.
  static constexpr std::array<const char*, 13> kTexts{
      "Unspecified error", "Initialization failed", "Unsupported component", "Unsupported function",
      "Null pointer",      "Bad parameter",         "Bad sample rate",       "Invalid data length",
      "Invalid number of channels", "File error",   "Stream parameter not set", "Feature not enabled",
      "Bad stream parameter"};
  // Code -7 gives index 6, "Bad sample rate". Code 0 gives -1 and code -14 gives 13, both outside
  // the table, so those are reported by number.
  const int index = -error.code - 1;
  if (index < 0 || index >= static_cast<int>(kTexts.size())) {
    return "WebRTC AudioProcessing error: code " + std::to_string(error.code);
  }
  return std::string("WebRTC AudioProcessing error: ") + kTexts[static_cast<std::size_t>(index)];
}

std::expected<std::shared_ptr<AudioProcessor>, std::string> new_audio_processor(const ApmProcessingConfig& config,
                                                                                std::uint32_t sample_rate) {
  // Must come before the processor is built and configured, since the native side already logs
  // during those steps.
  quiet_native_logging();
  rtc::scoped_refptr<webrtc::AudioProcessing> apm = webrtc::AudioProcessingBuilder().Create();
  // A null result carries no code of its own, so the creation failure code is put in its place.
  if (!apm) return std::unexpected(apm_error_text(ApmError{webrtc::AudioProcessing::kCreationFailedError}));
  apm->ApplyConfig(native_config(config));
  auto processor = std::make_shared<AudioProcessor>();
  processor->native.reset(new NativeProcessor{std::move(apm)});
  processor->sample_rate = sample_rate;
  return processor;
}

void apply_processor_config(AudioProcessor& processor, const ApmProcessingConfig& config) {
  // Replaces the whole configuration rather than merging into it: a field the caller leaves at its
  // default goes back to that default. The processor and its sample rate stay as they are.
  processor.native->apm->ApplyConfig(native_config(config));
}

void set_processor_output_muted(AudioProcessor& processor, bool muted) {
  // This only tells WebRTC that its output will go unheard; no sample is silenced here. The flag
  // is also kept in an atomic, so it can be read without asking the native processor.
  processor.native->apm->set_output_will_be_muted(muted);
  processor.output_muted.store(muted);
}

std::expected<void, ApmError> apm_process_capture_i16(AudioProcessor& processor, std::span<std::int16_t> block,
                                                      std::vector<float>& scratch) {
  // Samples in 10 ms: 480 at 48000 Hz, 441 at 44100 Hz.
  const std::size_t length = processor.sample_rate / 100;
  scratch.clear();
  // The caller passes the same scratch again and clear keeps its capacity, so once it has grown,
  // later blocks need no allocation.
  scratch.reserve(std::max<std::size_t>(480, length));
  // The native call reads exactly this many samples. A shorter block is thus padded with zeros,
  // and in a longer one the samples past this length stay untouched.
  scratch.resize(length, 0.0f);
  const std::size_t used = std::min(length, block.size());
  for (std::size_t i = 0; i < used; ++i) scratch[i] = static_cast<float>(block[i]) * (1.0f / 32768.0f);
  auto& apm = *processor.native->apm;
  const std::int32_t delay = processor.stream_delay_ms.load(std::memory_order_relaxed);
  // A negative value stands for no known delay, and then the native setter is not called.
  if (delay >= 0) apm.set_stream_delay_ms(delay);
  const webrtc::StreamConfig stream(static_cast<int>(processor.sample_rate), 1);
  float* channel = scratch.data();
  // Source and destination are the same buffer, so the result overwrites scratch.
  auto processed = native_result(apm.ProcessStream(&channel, stream, stream, &channel));
  // The block has not been written yet, so after a failure the caller still holds its input
  // samples.
  if (!processed) return processed;
  for (std::size_t i = 0; i < used; ++i) {
    // Reading divides by 32768 but writing multiplies by 32767, so full scale cannot pass the
    // 16-bit maximum: an unchanged 16384 becomes 0.5, then 16383.5, and is stored as 16383. The
    // clamp comes before the cast because converting an out-of-range float to an integer is
    // undefined.
    block[i] = static_cast<std::int16_t>(std::clamp(scratch[i] * 32767.0f, -32768.0f, 32767.0f));
  }
  return {};
}

std::expected<void, ApmError> apm_analyze_render(AudioProcessor& processor, std::span<const float> block) {
  const webrtc::StreamConfig stream(static_cast<int>(processor.sample_rate), 1);
  // WebRTC reads a full 10 ms through a bare pointer, so a shorter block is refused before it is
  // measured or counted. Of a longer block only the first 10 ms is used.
  if (block.size() < stream.num_frames()) return std::unexpected(ApmError{webrtc::AudioProcessing::kBadDataLengthError});
  const float* channel = block.data();
  float peak = 0.0f;
  for (std::size_t i = 0; i < stream.num_frames(); ++i) peak = std::max(peak, std::fabs(block[i]));
  // Peak and count are stored before the native call, so they also cover a block that WebRTC then
  // rejects. With relaxed order, a reader may see one of them updated before the other.
  processor.render_peak.store(peak, std::memory_order_relaxed);
  processor.render_blocks.fetch_add(1, std::memory_order_relaxed);
  return native_result(processor.native->apm->AnalyzeReverseStream(&channel, stream));
}

}  // namespace venlox::engine::voice
