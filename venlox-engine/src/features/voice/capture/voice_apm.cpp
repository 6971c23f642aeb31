/*
 * Turns voice settings into a running audio processor for a call. Settings are read from JSON,
 * translated by apm_processing_config into the processor's own configuration, and used either to
 * build a VoiceApm or to reconfigure the one in a live session. Both paths share that translation,
 * so a setting means the same at the start and in mid-call. The RNNoise denoiser stands apart from
 * the processor, in a session slot with its own mutex.
 */
#include "venlox/engine/voice/capture/voice_apm.hpp"

#include <algorithm>
#include <cmath>

#include "venlox/core/diag.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

constexpr std::uint8_t kMaxBoostDb = 20;
constexpr std::uint8_t kMinHeadroomDb = 3;
constexpr std::uint8_t kMaxHeadroomDb = 15;

std::string settings_text(const ApmConfig& config) {
  return fmt::format("boost={} dB, AGC2={} (headroom={} dB), NS={}, AEC={}, RNNoise={}", config.mic_boost_db,
                     config.agc_enabled, config.agc_target_dbfs, ns_level_log_name(config.ns_level),
                     config.aec_enabled, config.click_suppression);
}

}  // namespace

std::string_view ns_level_log_name(NsLevel level) {
  switch (level) {
    case NsLevel::Off: return "Off";
    case NsLevel::Low: return "Low";
    case NsLevel::Moderate: return "Moderate";
    case NsLevel::High: return "High";
  }
  return "Off";
}

std::expected<ApmConfig, api::JsonError> read_apm_config(const api::JsonValue& value) {
  api::JsonReader reader(value.doc());
  const api::ValueReader root(reader, value.node());
  const api::ObjectReader object = root.object("struct ApmConfig");
  ApmConfig config;
  config.mic_boost_db = object.required<std::uint8_t>("mic_boost_db");
  config.agc_enabled = object.required<bool>("agc_enabled");
  config.agc_target_dbfs = object.required<std::uint8_t>("agc_target_dbfs");
  // The result is cast straight to NsLevel, so the order of these names must match the enumerator
  // values.
  config.ns_level = static_cast<NsLevel>(object.required_enum("ns_level", {"off", "low", "moderate", "high"}));
  config.aec_enabled = object.required<bool>("aec_enabled");
  config.click_suppression = object.required<bool>("click_suppression");
  // Read errors surface here, so the fields above must not be used before finish() has been
  // checked.
  if (auto error = reader.finish()) return std::unexpected(*error);
  return config;
}

std::expected<ApmConfig, api::JsonError> read_apm_config(const api::ordered_json& value) {
  // The document is a local that stays alive until the read has returned, since the root value
  // belongs to it.
  const api::JsonDoc doc = api::json_doc_from_value(value);
  return read_apm_config(doc.root());
}

ApmProcessingConfig apm_processing_config(const ApmConfig& config) {
  ApmProcessingConfig out;
  out.pipeline.maximum_internal_processing_rate = 48000;
  out.pipeline.multi_channel_render = false;
  out.pipeline.multi_channel_capture = false;
  out.pre_amplifier.enabled = config.mic_boost_db != 0;
  // A boost above 20 dB is capped rather than refused, so a setting of 35 acts as 20.
  const auto boost = std::min(config.mic_boost_db, kMaxBoostDb);
  // Converts decibels to an amplitude factor: 6 dB gives about 2.0, and the cap of 20 dB gives
  // 10.0.
  out.pre_amplifier.fixed_gain_factor =
      out.pre_amplifier.enabled ? static_cast<float>(std::pow(10.0, boost / 20.0)) : 1.0f;
  out.capture_level_adjustment.enabled = false;
  out.capture_level_adjustment.analog_mic_gain_emulation.enabled = false;
  out.high_pass_filter.enabled = true;
  out.high_pass_filter.apply_in_full_band = true;
  out.echo_canceller.enabled = config.aec_enabled;
  out.echo_canceller.mobile_mode = false;
  out.echo_canceller.export_linear_aec_output = false;
  out.echo_canceller.enforce_high_pass_filtering = false;
  using Level = ApmProcessingConfig::NoiseSuppression::Level;
  out.noise_suppression.enabled = config.ns_level != NsLevel::Off;
  // Off shares Moderate's level so that the field has a defined value; the enabled flag above is
  // what turns suppression off.
  switch (config.ns_level) {
    case NsLevel::Off:
    case NsLevel::Moderate: out.noise_suppression.level = Level::Moderate; break;
    case NsLevel::Low: out.noise_suppression.level = Level::Low; break;
    case NsLevel::High: out.noise_suppression.level = Level::High; break;
  }
  out.noise_suppression.analyze_linear_aec_output_when_available = false;
  out.transient_suppression.enabled = false;
  out.gain_controller1.enabled = false;
  out.gain_controller1.analog_gain_controller.enabled = false;
  out.gain_controller1.analog_gain_controller.clipping_predictor.enabled = false;
  // This processor has no input volume controller, so only the adaptive digital stage runs.
  auto& agc = out.gain_controller2;
  agc.enabled = config.agc_enabled;
  agc.fixed_digital.gain_db = 0.0f;
  agc.adaptive_digital.enabled = config.agc_enabled;
  // The setting is used as a positive headroom and held to 3 through 15 dB: 0 becomes 3, 9 stays 9
  // and 40 becomes 15.
  agc.adaptive_digital.headroom_db =
      static_cast<float>(std::clamp(config.agc_target_dbfs, kMinHeadroomDb, kMaxHeadroomDb));
  agc.adaptive_digital.max_gain_db = 30.0f;
  agc.adaptive_digital.initial_gain_db = 8.0f;
  agc.adaptive_digital.max_gain_change_db_per_second = 3.0f;
  agc.adaptive_digital.max_output_noise_level_dbfs = -50.0f;
  return out;
}

std::expected<VoiceApm, std::string> build_voice_apm(const ApmConfig& config) {
  auto processor = new_audio_processor(apm_processing_config(config), kCallProcessingRate);
  if (!processor) return std::unexpected("APM init failed: " + processor.error());
  core::diag_logf("[voice/apm] engaged @ {} Hz: {}", kCallProcessingRate, settings_text(config));
  return VoiceApm{.processor = std::move(*processor), .sample_rate = kCallProcessingRate, .config = config};
}

asio::awaitable<void> set_voice_audio_processing(std::shared_ptr<core::AppState> state, ApmConfig config) {
  auto slot = voice_session_slot(*state);
  // The guard lives to the end of the coroutine, so the whole change is made under the session's
  // lock.
  auto guard = co_await slot->lock.lock();
  VoiceSession& session = slot->session;
  // Without a processor nothing is applied or remembered, the click suppression choice included.
  if (!session.apm) co_return;
  apply_processor_config(*session.apm->processor, apm_processing_config(config));
  core::diag_logf("[voice/apm] reconfigured: {}", settings_text(config));
  session.apm->config = config;
  // This is an ordinary mutex held to the end, so no co_await may be added below it: the coroutine
  // could resume on another thread and unlock it there.
  std::lock_guard denoiser(session.rnnoise_slot->mutex);
  // A denoiser that is already present is kept, so saving the same settings again does not restart
  // its state.
  if (config.click_suppression && !session.rnnoise_slot->denoiser) {
    core::diag_logf("[voice/rnnoise] enabled mid-call");
    session.rnnoise_slot->denoiser = new_rnnoise_denoiser();
  } else if (!config.click_suppression && session.rnnoise_slot->denoiser) {
    core::diag_logf("[voice/rnnoise] disabled mid-call");
    session.rnnoise_slot->denoiser.reset();
  }
}

}  // namespace venlox::engine::voice
