#pragma once
// What a caller asks of a host and its devices before building a stream: the device list, a
// device's name, its directions, its default configuration and the ranges it supports.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "pcmlink/error.hpp"
#include "pcmlink/host.hpp"
#include "pcmlink/model.hpp"

namespace pcmlink {

// ALSA: the name hints, then the cards' "hw" and "plughw" names. PulseAudio: every sink, then
// every source (monitors too); a failed list is "Failed to list sinks: ..." or "... sources: ...".
std::expected<std::vector<AudioDevice>, AudioError> enumerate_devices(const AudioHost& host);

// The PCM name (ALSA) or the server's sink or source name (PulseAudio).
std::string device_id(const AudioDevice& device);
bool device_has_input(const AudioDevice& device);
bool device_has_output(const AudioDevice& device);
std::expected<DeviceConfig, AudioError> device_default_input_config(const AudioDevice& device);
std::expected<DeviceConfig, AudioError> device_default_output_config(const AudioDevice& device);
std::expected<std::vector<ConfigRange>, AudioError> device_input_config_ranges(const AudioDevice& device);
std::expected<std::vector<ConfigRange>, AudioError> device_output_config_ranges(const AudioDevice& device);

// The ALSA host's "default" PCM, of no stated direction; callers take it directly.
AudioDevice alsa_default_device(std::shared_ptr<AlsaHostState> host);

// A PulseAudio device's default configuration from its sample specification.
std::expected<DeviceConfig, AudioError> pulse_default_config(const PulseSampleSpec& spec, bool capture);
// Formats u8, i16, i24, i32 and f32, each with 1 to 31 channels, at 1 to 48000 Hz.
std::vector<ConfigRange> pulse_config_ranges(bool capture);
// The largest fixed buffer, in frames, of a PulseAudio stream: 4 MiB, halved for playback.
std::uint32_t pulse_frame_bound(std::size_t sample_size, std::uint16_t channels, bool capture);

}  // namespace pcmlink
