/*
 * Counts the live hosts of the process, loading ALSA's global configuration for the first and
 * releasing it with the last. One mutex covers the count together with the load and release, so
 * neither can overlap the other. The helpers below open a PCM under a second mutex and read its
 * parameter space, turning libasound's negative results into library errors or empty values.
 */
#include <mutex>

#include "libasound.hpp"
#include "pcmlink/alsa/host.hpp"

namespace pcmlink {

namespace {

// ALSA's global configuration belongs to the whole process, so the count of the hosts that keep
// it loaded does too.
struct AlsaProcessState {
  std::mutex lock;  // guards the count and the configuration's load and release
  std::size_t live_hosts = 0;
  // Separate from lock, so a slow open does not hold up creating, dropping or counting hosts.
  // Opens themselves run one at a time.
  std::mutex open_lock;  // held while snd_pcm_open runs
};
AlsaProcessState alsa_process;

}  // namespace

std::expected<std::shared_ptr<AlsaHostState>, AudioError> alsa_host_state_new() {
  std::lock_guard guard(alsa_process.lock);
  // A failed load returns before the count is raised, so it stays 0 and the next attempt loads
  // again.
  if (alsa_process.live_hosts == 0) {
    if (int result = snd_config_update(); result < 0) return std::unexpected(alsa::call_error("snd_config_update", result));
  }
  ++alsa_process.live_hosts;
  return std::make_shared<AlsaHostState>();
}

// Takes back the count raised in alsa_host_state_new, so states must be created only there.
AlsaHostState::~AlsaHostState() {
  std::lock_guard guard(alsa_process.lock);
  std::size_t before = alsa_process.live_hosts;
  if (before > 0) --alsa_process.live_hosts;
  // Decided on the count before the decrement: going from 2 to 1 keeps the configuration, going
  // from 1 to 0 releases it. The check above keeps the unsigned count from wrapping below 0.
  if (before <= 1) snd_config_update_free_global();
}

std::size_t alsa_live_host_count() {
  std::lock_guard guard(alsa_process.lock);
  return alsa_process.live_hosts;
}

std::expected<AudioHost, AudioError> alsa_host_new() {
  auto state = alsa_host_state_new();
  if (!state) return std::unexpected(state.error());
  return AudioHost{std::move(*state)};
}

namespace alsa {

// Non-blocking mode makes the open of a busy device fail at once instead of waiting, which matters
// because open_lock is held meanwhile.
std::expected<Pcm, AudioError> open_pcm(const std::string& name, bool capture) {
  snd_pcm_t* pcm = nullptr;
  int result = 0;
  {
    std::lock_guard guard(alsa_process.open_lock);
    result = snd_pcm_open(&pcm, name.c_str(), capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK,
                          SND_PCM_NONBLOCK);
  }
  if (result < 0) {
    AudioError error = call_error("snd_pcm_open", result);
    // An open names only the device and a direction, so this kind is reported as the direction
    // being unsupported.
    if (error.kind == ErrorKind::UnsupportedConfig) {
      return std::unexpected(unsupported_direction(capture));
    }
    return std::unexpected(std::move(error));
  }
  return Pcm(pcm);
}

std::expected<HwParams, AudioError> any_hw_params(snd_pcm_t* pcm) {
  snd_pcm_hw_params_t* raw = nullptr;
  if (int result = snd_pcm_hw_params_malloc(&raw); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_malloc", result));
  }
  // Ownership passes to params before the next call, so the error return below cannot leak the
  // allocation.
  HwParams params(raw);
  if (int result = snd_pcm_hw_params_any(pcm, params.get()); result < 0) {
    return std::unexpected(call_error("snd_pcm_hw_params_any", result));
  }
  return params;
}

// The bounds are in frames. One that cannot be read stays empty instead of 0, so
// alsa_period_range_of can tell unknown from zero.
AlsaPeriodRange period_range(const snd_pcm_hw_params_t* params) {
  snd_pcm_uframes_t min = 0, max = 0;
  int dir = 0;
  std::optional<std::uint64_t> lower, upper;
  if (snd_pcm_hw_params_get_period_size_min(params, &min, &dir) >= 0) lower = min;
  if (snd_pcm_hw_params_get_period_size_max(params, &max, &dir) >= 0) upper = max;
  return alsa_period_range_of(lower, upper);
}

std::optional<std::uint64_t> buffer_size_max(const snd_pcm_hw_params_t* params) {
  snd_pcm_uframes_t max = 0;
  if (snd_pcm_hw_params_get_buffer_size_max(params, &max) < 0) return std::nullopt;
  return max;
}

}  // namespace alsa

}  // namespace pcmlink
