#pragma once
// The ALSA host: its shared state, which keeps ALSA's process-wide configuration loaded while
// any ALSA host, device or stream lives; the device list; and a device's supported and default
// configurations, probed from its hardware parameters.
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pcmlink/alsa/device_names.hpp"
#include "pcmlink/error.hpp"
#include "pcmlink/host.hpp"
#include "pcmlink/model.hpp"

namespace pcmlink {

struct AlsaHostState {
  AlsaHostState() = default;
  // The last state of the process frees ALSA's global configuration.
  ~AlsaHostState();
  AlsaHostState(const AlsaHostState&) = delete;
  AlsaHostState& operator=(const AlsaHostState&) = delete;
};

// Loads ALSA's configuration when no ALSA host lives yet ("snd_config_update" on failure).
std::expected<std::shared_ptr<AlsaHostState>, AudioError> alsa_host_state_new();
std::expected<AudioHost, AudioError> alsa_host_new();
// How many ALSA host states are alive in this process.
std::size_t alsa_live_host_count();

// The name hints, then the generated names of every card's PCM devices. Never fails: what
// cannot be read is left out.
std::vector<AlsaListedDevice> alsa_list_devices();

std::expected<std::vector<ConfigRange>, AudioError> alsa_config_ranges(const std::string& pcm_name, bool capture);
std::expected<DeviceConfig, AudioError> alsa_default_config(const std::string& pcm_name, bool capture);

}  // namespace pcmlink
