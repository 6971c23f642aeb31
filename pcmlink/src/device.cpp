#include "pcmlink/device.hpp"

#include <algorithm>

#include "pcmlink/alsa/host.hpp"
#include "pcmlink/pulse/stream_data.hpp"
#include "venlox/text/utf8.hpp"

namespace pcmlink {

namespace {

constexpr std::uint32_t kPulseBufferBytes = 4194304;  // 4 MiB
constexpr std::uint16_t kPulseListedChannels = 31;
constexpr std::uint32_t kPulseListedRate = 48000;

// A name the server reported, as text: every byte that starts no well-formed UTF-8 sequence
// becomes one U+FFFD of its own.
std::string lossy_text(std::string_view bytes) {
  std::string text;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t length = venlox::text::utf8_sequence_length(bytes, at);
    if (length == 0) {
      text += venlox::text::kReplacementCharacter;
      at += 1;
    } else {
      text.append(bytes.substr(at, length));
      at += length;
    }
  }
  return text;
}

// A device of a PulseAudio host, by what the server reports.
struct PulseSide {
  const PulseSampleSpec* spec = nullptr;
  const std::string* name = nullptr;
  bool is_source = false;
};
std::optional<PulseSide> pulse_side(const AudioDevice& device) {
  if (auto* sink = std::get_if<PulseSinkDevice>(&device.backend)) return PulseSide{&sink->sink.sample_spec, &sink->sink.name, false};
  if (auto* source = std::get_if<PulseSourceDevice>(&device.backend)) {
    return PulseSide{&source->source.sample_spec, &source->source.name, true};
  }
  return std::nullopt;
}

bool alsa_allows(AlsaDirectionHint hint, bool capture) {
  AlsaDirectionHint only = capture ? AlsaDirectionHint::CaptureOnly : AlsaDirectionHint::PlaybackOnly;
  return hint == only || hint == AlsaDirectionHint::Both;
}

bool device_has(const AudioDevice& device, bool capture) {
  if (auto* alsa = std::get_if<AlsaDevice>(&device.backend)) return alsa_allows(alsa->direction, capture);
  auto side = pulse_side(device);
  return side->is_source == capture && !pulse_config_ranges(capture).empty();
}

std::expected<DeviceConfig, AudioError> default_config(const AudioDevice& device, bool capture) {
  if (auto* alsa = std::get_if<AlsaDevice>(&device.backend)) return alsa_default_config(alsa->pcm_name, capture);
  auto side = pulse_side(device);
  if (side->is_source != capture) return std::unexpected(unsupported_direction(capture));
  return pulse_default_config(*side->spec, capture);
}

std::expected<std::vector<ConfigRange>, AudioError> config_ranges(const AudioDevice& device, bool capture) {
  if (auto* alsa = std::get_if<AlsaDevice>(&device.backend)) return alsa_config_ranges(alsa->pcm_name, capture);
  if (pulse_side(device)->is_source != capture) return std::vector<ConfigRange>{};
  return pulse_config_ranges(capture);
}

std::expected<std::vector<AudioDevice>, AudioError> enumerate_pulse(const PulseClient& client) {
  auto sinks = list_sinks(client);
  if (!sinks) return std::unexpected(with_context("Failed to list sinks", pulse_error(sinks.error())));
  auto sources = list_sources(client);
  if (!sources) return std::unexpected(with_context("Failed to list sources", pulse_error(sources.error())));
  std::vector<AudioDevice> devices;
  devices.reserve(sinks->size() + sources->size());
  for (auto& sink : *sinks) devices.push_back(AudioDevice{PulseSinkDevice{std::move(sink), client}});
  for (auto& source : *sources) devices.push_back(AudioDevice{PulseSourceDevice{std::move(source), client}});
  return devices;
}

}  // namespace

std::uint32_t pulse_frame_bound(std::size_t sample_size, std::uint16_t channels, bool capture) {
  std::size_t frame_bytes = sample_size * channels * (capture ? 1 : 2);
  return frame_bytes == 0 ? 0 : static_cast<std::uint32_t>(kPulseBufferBytes / frame_bytes);
}

std::expected<DeviceConfig, AudioError> pulse_default_config(const PulseSampleSpec& spec, bool capture) {
  auto format = sample_format_of_pulse(spec.format);
  if (!format) return std::unexpected(AudioError::with(ErrorKind::UnsupportedConfig, "Sample format is not supported"));
  // A frame of no channels has no size to bound a buffer by.
  if (spec.channels == 0) return std::unexpected(AudioError::with(ErrorKind::UnsupportedConfig, "Device reports 0 channels"));
  BufferSizeRange buffer{BufferSizeRange::Kind::Range, 1, pulse_frame_bound(sample_size(*format), spec.channels, capture)};
  return DeviceConfig{buffer, spec.rate, spec.channels, *format};
}

std::vector<ConfigRange> pulse_config_ranges(bool capture) {
  std::vector<ConfigRange> ranges;
  for (SampleFormat format : {SampleFormat::U8, SampleFormat::I16, SampleFormat::I24, SampleFormat::I32, SampleFormat::F32}) {
    for (std::uint16_t channels = 1; channels <= kPulseListedChannels; ++channels) {
      BufferSizeRange buffer{BufferSizeRange::Kind::Range, 1, pulse_frame_bound(sample_size(format), channels, capture)};
      ranges.push_back(ConfigRange{buffer, 1, kPulseListedRate, channels, format});
    }
  }
  return ranges;
}

std::expected<std::vector<AudioDevice>, AudioError> enumerate_devices(const AudioHost& host) {
  if (auto* client = std::get_if<PulseClient>(&host.backend)) return enumerate_pulse(*client);
  const auto& state = std::get<std::shared_ptr<AlsaHostState>>(host.backend);
  std::vector<AudioDevice> devices;
  for (AlsaListedDevice& listed : alsa_list_devices()) {
    devices.push_back(AudioDevice{AlsaDevice{std::move(listed.pcm_name), std::move(listed.description), listed.direction, state}});
  }
  return devices;
}

std::string device_id(const AudioDevice& device) {
  if (auto* alsa = std::get_if<AlsaDevice>(&device.backend)) return alsa->pcm_name;
  return lossy_text(*pulse_side(device)->name);
}

bool device_has_input(const AudioDevice& device) { return device_has(device, true); }
bool device_has_output(const AudioDevice& device) { return device_has(device, false); }

std::expected<DeviceConfig, AudioError> device_default_input_config(const AudioDevice& device) {
  return default_config(device, true);
}
std::expected<DeviceConfig, AudioError> device_default_output_config(const AudioDevice& device) {
  return default_config(device, false);
}
std::expected<std::vector<ConfigRange>, AudioError> device_input_config_ranges(const AudioDevice& device) {
  return config_ranges(device, true);
}
std::expected<std::vector<ConfigRange>, AudioError> device_output_config_ranges(const AudioDevice& device) {
  return config_ranges(device, false);
}

AudioDevice alsa_default_device(std::shared_ptr<AlsaHostState> host) {
  return AudioDevice{AlsaDevice{"default", "Default Audio Device", AlsaDirectionHint::Unspecified, std::move(host)}};
}

}  // namespace pcmlink
