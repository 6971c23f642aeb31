#pragma once
// The microphone's processing settings as the interface sends them, how they map onto the
// WebRTC processor's configuration, the call's processor built from them, and the mid-call
// change that reconfigures the live processor and switches RNNoise without reopening anything.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "venlox/api/json.hpp"
#include "venlox/engine/voice/capture/audio_processor.hpp"

namespace venlox::core {
class AppState;
}

namespace venlox::engine::voice {

enum class NsLevel : std::uint8_t { Off, Low, Moderate, High };
// "Off", "Low", "Moderate", "High", as the log lines write them.
std::string_view ns_level_log_name(NsLevel level);

struct ApmConfig {
  std::uint8_t mic_boost_db = 0;
  bool agc_enabled = false;
  std::uint8_t agc_target_dbfs = 0;
  NsLevel ns_level = NsLevel::Off;
  bool aec_enabled = false;
  bool click_suppression = false;
  bool operator==(const ApmConfig&) const = default;
};

// Strict: every key required, the numbers integers 0..255, the level one of the four names
// (as a string or a {"name": null} object); other keys are ignored. The reader's text on failure.
std::expected<ApmConfig, api::JsonError> read_apm_config(const api::JsonValue& value);
std::expected<ApmConfig, api::JsonError> read_apm_config(const api::ordered_json& value);

// Boost above 20 dB acts as 20; the headroom is clamped to 3..15 dB; RNNoise is not part of it.
ApmProcessingConfig apm_processing_config(const ApmConfig& config);

struct VoiceApm {
  std::shared_ptr<AudioProcessor> processor;
  std::uint32_t sample_rate = kCallProcessingRate;
  ApmConfig config;
};

// A 48 kHz processor with the mapped settings, and its "engaged" log line; "APM init failed: …"
// when the library cannot make one.
std::expected<VoiceApm, std::string> build_voice_apm(const ApmConfig& config);

// Reconfigures the running call's processor and switches RNNoise; without a processor (no call,
// or a listen-only one) it succeeds and changes nothing.
boost::asio::awaitable<void> set_voice_audio_processing(std::shared_ptr<core::AppState> state, ApmConfig config);

}  // namespace venlox::engine::voice
