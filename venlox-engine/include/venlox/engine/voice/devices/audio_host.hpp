#pragma once
// The audio host voice plays and records through, chosen once per empty cache: the PulseAudio
// host when the sound server completes a connection within 2 s (tried on a connector thread the
// voice record owns), else the ALSA host. The cache is part of the process's voice record; every caller
// gets a shared reference, and forgetting the cache leaves hosts already handed out usable.
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>

#include "pcmlink/error.hpp"
#include "pcmlink/host.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

inline constexpr std::chrono::seconds kPulseProbeLimit{2};

// The held cache lock and the cached value behind it.
struct AudioHostCacheGuard {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<pcmlink::AudioHost>& cached;
};
AudioHostCacheGuard lock_audio_host_cache(VoiceAudio& audio);

// Blocks (up to the probe limit plus the ALSA set-up); never call it on an executor thread.
// Fails only when neither host can be had ("ALSA is not available: ...", logged).
std::expected<std::shared_ptr<pcmlink::AudioHost>, pcmlink::AudioError> default_audio_host(VoiceAudio& audio);
void forget_audio_host(VoiceAudio& audio);

}  // namespace venlox::engine::voice
