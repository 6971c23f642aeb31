/*
 * Builds the list of devices a user can pick and turns a saved pick back into a device to open.
 * Ids made by device_id_text are what listing hands out and what choose_device_on_host compares,
 * so a saved id matches as long as the library reports the same one. A pick that is absent, blank
 * or no longer listed falls back to the host's default device. A failed enumeration or missing
 * default is reported as an empty result, and choose_voice_device then tries once more on a new
 * host if the host is PulseAudio. choose_stream_format later settles the sample format and rate.
 */
#include "venlox/engine/voice/devices/voice_devices.hpp"

#include <set>
#include <variant>

#include "pcmlink/device.hpp"
#include "pcmlink/error.hpp"
#include "pcmlink/pulse/client.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"

namespace venlox::engine::voice {

namespace {

using pcmlink::AudioDevice;
using pcmlink::AudioHost;
using pcmlink::AudioHostKind;

// Both callers pass 8, the length of the suffix itself. PulseAudio names the source that records a
// sink's output after the sink, with ".monitor" added.
bool ends_with_monitor(std::string_view id, std::size_t min_length) {
  return id.size() >= min_length && id.ends_with(".monitor");
}

std::string device_display_name(const AudioDevice& device) {
  if (auto* alsa = std::get_if<pcmlink::AlsaDevice>(&device.backend)) {
    if (!alsa->description) return alsa->pcm_name;
    // Keeps the first line of a description that may have several. Without a newline, find gives
    // npos and substr returns the whole text.
    return alsa->description->substr(0, alsa->description->find('\n'));
  }
  const std::string* description = nullptr;
  const std::string* name = nullptr;
  if (auto* sink = std::get_if<pcmlink::PulseSinkDevice>(&device.backend)) {
    description = &sink->sink.description;
    name = &sink->sink.name;
  } else {
    // std::get throws if the backend is neither ALSA nor a Pulse sink or source, so a new backend
    // type needs its own branch above.
    auto& source = std::get<pcmlink::PulseSourceDevice>(device.backend);
    description = &source.source.description;
    name = &source.source.name;
  }
  return text::utf8_lossy(description->empty() ? *name : *description);
}

// The PULSE_SINK or PULSE_SOURCE override: a valid, non-empty value naming a listed device.
std::optional<AudioDevice> pulse_override_device(VoiceAudio& audio, const AudioHost& host, std::uint8_t direction) {
  const char* variable = direction == kDirectionInput ? "PULSE_SOURCE" : "PULSE_SINK";
  // The lookup is a callable that may be unset, in which case the override counts as absent.
  auto value = audio.environment.variable ? audio.environment.variable(variable) : std::nullopt;
  if (!value || value->empty() || !text::is_valid_utf8(*value)) return std::nullopt;
  for (auto& device : list_direction_devices(host, direction)) {
    // The value is compared with the bare device id, without the host prefix that device_id_text
    // adds.
    if (pcmlink::device_id(device) == *value) return std::move(device);
  }
  core::diag_logf("[voice] {} names no device; using the server default", variable);
  return std::nullopt;
}

std::optional<AudioDevice> pulse_server_default(const pcmlink::PulseClient& client, std::uint8_t direction) {
  if (direction == kDirectionInput) {
    // PulseAudio resolves this special name on the server, so the answer follows the server's
    // current default.
    auto source = pcmlink::source_by_name(client, "@DEFAULT_SOURCE@");
    if (!source) return std::nullopt;
    return AudioDevice{pcmlink::PulseSourceDevice{std::move(*source), client}};
  }
  auto sink = pcmlink::sink_by_name(client, "@DEFAULT_SINK@");
  if (!sink) return std::nullopt;
  return AudioDevice{pcmlink::PulseSinkDevice{std::move(*sink), client}};
}

}  // namespace

std::string_view direction_word(std::uint8_t direction) { return direction == kDirectionInput ? "input" : "output"; }

std::string device_id_text(const AudioDevice& device) {
  return std::string(pcmlink::host_kind_text(device.host_kind())) + ":" + pcmlink::device_id(device);
}

ListedDevice make_listed_device(AudioDevice device) {
  // Both texts are read before the device is moved: braces evaluate left to right, so building
  // them inside would read a moved-from device.
  std::string id_text = device_id_text(device);
  std::string display_name = device_display_name(device);
  return ListedDevice{std::move(device), std::move(id_text), std::move(display_name)};
}

// A failed enumeration is logged and looks like an empty list to callers. A device with both
// directions is kept for either one.
std::vector<AudioDevice> list_direction_devices(const AudioHost& host, std::uint8_t direction) {
  auto devices = pcmlink::enumerate_devices(host);
  if (!devices) {
    core::diag_logf("[voice] {} device enumeration failed: {}", direction_word(direction),
                    pcmlink::audio_error_text(devices.error()));
    return {};
  }
  std::vector<AudioDevice> kept;
  for (auto& device : *devices) {
    bool fits = direction == kDirectionInput ? pcmlink::device_has_input(device) : pcmlink::device_has_output(device);
    if (fits) kept.push_back(std::move(device));
  }
  return kept;
}

// Filters without reordering: the first entry of a set of duplicates wins, and the later ones are
// dropped.
std::vector<ListedDevice> keep_pickable_devices(AudioHostKind kind, std::vector<ListedDevice> listed) {
  std::set<std::string> seen_ids;
  std::set<std::string> seen_names;
  std::vector<ListedDevice> kept;
  for (auto& entry : listed) {
    if (kind == AudioHostKind::ALSA) {
      if (!entry.id_text.starts_with("alsa:plughw:")) continue;
      // Tested after the prefix, so an entry that is dropped anyway cannot claim a name. If
      // "alsa:hw:0" and "alsa:plughw:0" share a name, the second is still kept.
      if (!seen_names.insert(entry.display_name).second) continue;
    } else if (ends_with_monitor(entry.id_text, 8)) {
      continue;
    }
    if (!seen_ids.insert(entry.id_text).second) continue;
    kept.push_back(std::move(entry));
  }
  return kept;
}

std::vector<ListedDevice> list_voice_devices(const AudioHost& host, std::uint8_t direction) {
  std::vector<ListedDevice> listed;
  for (auto& device : list_direction_devices(host, direction)) listed.push_back(make_listed_device(std::move(device)));
  return keep_pickable_devices(host.kind(), std::move(listed));
}

std::optional<AudioDevice> default_voice_device(VoiceAudio& audio, const AudioHost& host, std::uint8_t direction) {
  std::optional<AudioDevice> device;
  if (auto* alsa = std::get_if<std::shared_ptr<pcmlink::AlsaHostState>>(&host.backend)) {
    device = pcmlink::alsa_default_device(*alsa);
  } else {
    // Returns ahead of the monitor check below, so a PULSE_SOURCE that names a monitor is
    // honoured.
    if (auto overridden = pulse_override_device(audio, host, direction)) return overridden;
    device = pulse_server_default(std::get<pcmlink::PulseClient>(host.backend), direction);
    if (!device) return std::nullopt;
  }
  // A monitor source delivers what the speakers play, not a voice, so having no microphone is the
  // better answer.
  if (direction == kDirectionInput && ends_with_monitor(pcmlink::device_id(*device), 8)) {
    core::diag_log("[voice] the default source is a monitor; no microphone");
    return std::nullopt;
  }
  return device;
}

// The flag in the result is false for a matched pick and true for the default. Matching runs on
// the filtered list, so a saved id of a monitor ends at the default too.
std::optional<ChosenDevice> choose_device_on_host(VoiceAudio& audio, const AudioHost& host,
                                                  const std::optional<std::string>& requested, std::uint8_t direction) {
  auto listed = list_voice_devices(host, direction);
  if (requested) {
    std::string_view wanted = text::trim_unicode_white_space(*requested);
    if (!wanted.empty() && wanted != "default") {
      for (auto& entry : listed) {
        if (entry.id_text == wanted) return ChosenDevice{std::move(entry.device), std::move(entry.id_text), false};
      }
      core::diag_logf("[voice] saved {} device is not present; using the default", direction_word(direction));
    }
  }
  auto device = default_voice_device(audio, host, direction);
  if (!device) return std::nullopt;
  std::string id_text = device_id_text(*device);
  return ChosenDevice{std::move(*device), std::move(id_text), true};
}

VoiceDeviceChoice choose_voice_device(VoiceAudio& audio, const std::optional<std::string>& requested,
                                      std::uint8_t direction) {
  auto host = default_audio_host(audio);
  if (!host) return {};
  auto chosen = choose_device_on_host(audio, **host, requested, direction);
  // A found device ends the search, and so does an empty result from a host other than PulseAudio.
  // For PulseAudio, emptiness may mean a lost connection.
  if (chosen || (*host)->kind() != AudioHostKind::PulseAudio) return VoiceDeviceChoice{std::move(*host), std::move(chosen)};
  core::diag_log("[voice] audio server returned no device; reconnecting");
  forget_audio_host(audio);
  // Lets go of this function's own reference to the old host before asking for another.
  host->reset();
  auto second = default_audio_host(audio);
  if (!second) return {};
  auto again = choose_device_on_host(audio, **second, requested, direction);
  return VoiceDeviceChoice{std::move(*second), std::move(again)};
}

bool voice_format_supported(pcmlink::SampleFormat format) {
  using pcmlink::SampleFormat;
  return format == SampleFormat::F32 || format == SampleFormat::I16 || format == SampleFormat::U16 ||
         format == SampleFormat::I32 || format == SampleFormat::U32;
}

// Prefers 48000 Hz and otherwise keeps the default rate. With a stereo default of F32 at 44100 and
// a stereo F32 range of 8000 to 96000, the result is F32 at 48000.
StreamFormat choose_stream_format(const pcmlink::DeviceConfig& default_config,
                                  const std::vector<pcmlink::ConfigRange>& ranges) {
  using pcmlink::SampleFormat;
  const auto channels = default_config.channels;
  // Ranges with another channel count are ignored, since the result carries no channel count and
  // the default's stays in force.
  auto offers = [&](SampleFormat format, bool at_48k) {
    for (const auto& range : ranges) {
      if (range.channels != channels || range.sample_format != format) continue;
      if (!at_48k || (range.min_sample_rate <= 48000 && range.max_sample_rate >= 48000)) return true;
    }
    return false;
  };
  SampleFormat format = default_config.sample_format;
  // When F32 is not offered either, the unsupported format is returned as it is;
  // voice_format_supported can tell.
  if (!voice_format_supported(format) && offers(SampleFormat::F32, false)) format = SampleFormat::F32;
  return StreamFormat{format, offers(format, true) ? 48000u : default_config.sample_rate};
}

}  // namespace venlox::engine::voice
