#pragma once
// Devices as voice sees them: per direction the list a user may pick from, each with the id text
// the interface saves ("pulseaudio:<name>", "alsa:<pcm>") and a display name; the choice of the
// device to open from a saved id, falling back to the host's default (with the PULSE_SINK and
// PULSE_SOURCE overrides, and never a monitor as microphone) and reconnecting the sound server
// once when a PulseAudio host yields nothing; and the format and rate voice streams open with.
// All of it blocks on the sound server: call it from blocking threads only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pcmlink/host.hpp"
#include "pcmlink/model.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

// "input" or "output".
std::string_view direction_word(std::uint8_t direction);

// The host kind in lower case, a colon and the device's own id.
std::string device_id_text(const pcmlink::AudioDevice& device);

struct ListedDevice {
  pcmlink::AudioDevice device;
  std::string id_text;
  std::string display_name;
};

struct ChosenDevice {
  pcmlink::AudioDevice device;
  std::string id_text;
  // The host's default, taken because no usable id was asked for or the id named no listed device.
  bool default_taken = false;
};

struct VoiceDeviceChoice {
  // None only when no host could be had at all.
  std::shared_ptr<pcmlink::AudioHost> host;
  std::optional<ChosenDevice> chosen;
};

ListedDevice make_listed_device(pcmlink::AudioDevice device);
// The devices of the host that support the direction, in enumeration order; a failed
// enumeration is logged and gives none.
std::vector<pcmlink::AudioDevice> list_direction_devices(const pcmlink::AudioHost& host, std::uint8_t direction);
// What a user may pick: ALSA keeps only "alsa:plughw:" devices, one per display name; PulseAudio
// leaves out monitors; an id is listed once.
std::vector<ListedDevice> keep_pickable_devices(pcmlink::AudioHostKind kind, std::vector<ListedDevice> listed);
std::vector<ListedDevice> list_voice_devices(const pcmlink::AudioHost& host, std::uint8_t direction);

std::optional<pcmlink::AudioDevice> default_voice_device(VoiceAudio& audio, const pcmlink::AudioHost& host,
                                                         std::uint8_t direction);
std::optional<ChosenDevice> choose_device_on_host(VoiceAudio& audio, const pcmlink::AudioHost& host,
                                                  const std::optional<std::string>& requested, std::uint8_t direction);
VoiceDeviceChoice choose_voice_device(VoiceAudio& audio, const std::optional<std::string>& requested,
                                      std::uint8_t direction);

// The sample formats voice streams convert: F32, I16, U16, I32 and U32.
bool voice_format_supported(pcmlink::SampleFormat format);

// Calls `with_type` with a value of the format's sample type when it is one of those five;
// a default Result otherwise.
template <typename Result, typename WithType>
Result for_voice_sample_type(pcmlink::SampleFormat format, WithType&& with_type) {
  using pcmlink::SampleFormat;
  switch (format) {
    case SampleFormat::F32: return with_type(float{});
    case SampleFormat::I16: return with_type(std::int16_t{});
    case SampleFormat::U16: return with_type(std::uint16_t{});
    case SampleFormat::I32: return with_type(std::int32_t{});
    case SampleFormat::U32: return with_type(std::uint32_t{});
    default: return Result{};
  }
}

struct StreamFormat {
  pcmlink::SampleFormat format = pcmlink::SampleFormat::I16;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};
// The channel count stays the default configuration's.
StreamFormat choose_stream_format(const pcmlink::DeviceConfig& default_config,
                                  const std::vector<pcmlink::ConfigRange>& ranges);

}  // namespace venlox::engine::voice
