#pragma once
// The call's WebRTC audio processor (echo cancellation, noise suppression, gain control,
// high-pass filter): one instance per call, shared by the microphone processing thread, which
// runs its capture side, and the playback mixer, which gives it what the speaker plays so the
// echo canceller hears it. Its settings are written as a plain record mirroring WebRTC's own
// configuration field for field (with its defaults), so that no file but the processor's sees
// WebRTC's headers.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace venlox::engine::voice {

struct ApmProcessingConfig {
  struct Pipeline {
    int maximum_internal_processing_rate = 48000;
    bool multi_channel_render = false;
    bool multi_channel_capture = false;
  } pipeline;
  struct PreAmplifier {
    bool enabled = false;
    float fixed_gain_factor = 1.0f;
  } pre_amplifier;
  struct CaptureLevelAdjustment {
    bool enabled = false;
    float pre_gain_factor = 1.0f;
    float post_gain_factor = 1.0f;
    struct AnalogMicGainEmulation {
      bool enabled = false;
      int initial_level = 255;
    } analog_mic_gain_emulation;
  } capture_level_adjustment;
  struct HighPassFilter {
    bool enabled = false;
    bool apply_in_full_band = true;
  } high_pass_filter;
  struct EchoCanceller {
    bool enabled = false;
    bool mobile_mode = false;
    bool export_linear_aec_output = false;
    bool enforce_high_pass_filtering = true;
  } echo_canceller;
  struct NoiseSuppression {
    enum class Level { Low, Moderate, High, VeryHigh };
    bool enabled = false;
    Level level = Level::Moderate;
    bool analyze_linear_aec_output_when_available = false;
  } noise_suppression;
  struct TransientSuppression {
    bool enabled = false;
  } transient_suppression;
  struct GainController1 {
    bool enabled = false;
    struct AnalogGainController {
      bool enabled = true;
      struct ClippingPredictor {
        bool enabled = false;
      } clipping_predictor;
    } analog_gain_controller;
  } gain_controller1;
  struct GainController2 {
    bool enabled = false;
    struct FixedDigital {
      float gain_db = 0.0f;
    } fixed_digital;
    struct AdaptiveDigital {
      bool enabled = false;
      float headroom_db = 6.0f;
      float max_gain_db = 30.0f;
      float initial_gain_db = 8.0f;
      float max_gain_change_db_per_second = 3.0f;
      float max_output_noise_level_dbfs = -50.0f;
    } adaptive_digital;
  } gain_controller2;
};

// The processor's error codes (-1 to -13).
struct ApmError {
  int code = 0;
};
// "WebRTC AudioProcessing error: Bad sample rate" and so on.
std::string apm_error_text(ApmError error);

struct NativeProcessor;
struct NativeProcessorDeleter {
  void operator()(NativeProcessor* native) const;
};

// The capture side is called by one thread and the render side by another; the native
// processor locks each side itself.
struct AudioProcessor {
  std::unique_ptr<NativeProcessor, NativeProcessorDeleter> native;
  // The rate of both sides' 10 ms blocks (48,000 for a call).
  std::uint32_t sample_rate = 48000;
  // Reported before each capture block when zero or more.
  std::atomic<std::int32_t> stream_delay_ms{-1};
  // Render blocks handed to the native processor, and the loudest sample of the last one: what
  // the echo canceller was told the speaker plays.
  std::atomic<std::uint64_t> render_blocks{0};
  std::atomic<float> render_peak{0.0f};
  // What the processor was last told about its output being muted (the gate closed).
  std::atomic<bool> output_muted{false};
};

inline constexpr std::uint32_t kCallProcessingRate = 48000;

// A processor with WebRTC's default echo canceller, the configuration applied. Its blocks are
// `sample_rate` / 100 samples; a rate the native processor refuses fails every block.
std::expected<std::shared_ptr<AudioProcessor>, std::string> new_audio_processor(
    const ApmProcessingConfig& config, std::uint32_t sample_rate = kCallProcessingRate);
// Changes the live processor's settings; its next block of either side uses them.
void apply_processor_config(AudioProcessor& processor, const ApmProcessingConfig& config);

// Tells the processor whether its output is about to be muted, so its gain control does not
// chase the silence.
void set_processor_output_muted(AudioProcessor& processor, bool muted);

// One capture block in place: the samples scaled by 2^-15 into `scratch` (grown to at least
// 480, holding exactly one block), the stream delay reported when set, the native capture
// processing on one channel, and the result times 32,767, clamped and truncated back over the
// block. On failure the block is left as it was.
std::expected<void, ApmError> apm_process_capture_i16(AudioProcessor& processor, std::span<std::int16_t> block,
                                                      std::vector<float>& scratch);
// One block of what the speaker plays (floats in -1..1, one channel), for the echo canceller.
std::expected<void, ApmError> apm_analyze_render(AudioProcessor& processor, std::span<const float> block);

}  // namespace venlox::engine::voice
