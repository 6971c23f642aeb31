/*
 * Checks two rules on hand-made device records, without opening a device: which devices a user may
 * pick, and which sample format and rate a stream gets. The first test turns records into list
 * entries, filters them by host kind and compares ids and shown names in order. The second gives
 * the chooser a default config and a set of ranges. The order of the records matters, since the
 * first of two equals is kept.
 */
#include <gtest/gtest.h>

#include "pcmlink/pulse/client.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"

namespace venlox::engine::voice {
namespace {

using pcmlink::AudioDevice;
using pcmlink::AudioHostKind;
using pcmlink::ConfigRange;
using pcmlink::DeviceConfig;
using pcmlink::SampleFormat;

AudioDevice alsa_record(std::string pcm, std::optional<std::string> description = std::nullopt) {
  return AudioDevice{pcmlink::AlsaDevice{std::move(pcm), std::move(description), pcmlink::AlsaDirectionHint::Both, nullptr}};
}

AudioDevice pulse_source_record(std::string name, std::string description = {}) {
  pcmlink::PulseSourceInfo source;
  source.name = std::move(name);
  source.description = std::move(description);
  return AudioDevice{pcmlink::PulseSourceDevice{std::move(source), pcmlink::PulseClient(nullptr)}};
}

// Joins id and shown name with a bar, so one comparison covers both texts, the order and any extra
// entry.
std::vector<std::string> kept_ids(AudioHostKind kind, std::vector<AudioDevice> devices) {
  std::vector<ListedDevice> listed;
  for (auto& device : devices) listed.push_back(make_listed_device(std::move(device)));
  std::vector<std::string> ids;
  for (const auto& entry : keep_pickable_devices(kind, std::move(listed))) ids.push_back(entry.id_text + "|" + entry.display_name);
  return ids;
}

TEST(VoiceDeviceRules, TheListingKeepsWhatAUserMayPick) {
  std::vector<AudioDevice> alsa;
  alsa.push_back(alsa_record("default", "Default Audio Device"));
  // Shares its first description line with the plughw record after it, which is still listed: a
  // dropped record must not use up the name.
  alsa.push_back(alsa_record("hw:CARD=0,DEV=0", "HDA Intel, ALC\nDirect hardware device without any conversions"));
  alsa.push_back(alsa_record("plughw:CARD=0,DEV=0", "HDA Intel, ALC\nHardware device with all software conversions"));
  // The same first line of description as the one before: only the first is listed.
  alsa.push_back(alsa_record("plughw:CARD=0,DEV=1", "HDA Intel, ALC\nsecond device"));
  // Without a description the pcm id serves as the shown name. The next record repeats this id
  // under another name and is dropped, so an equal id alone makes a duplicate.
  alsa.push_back(alsa_record("plughw:CARD=1,DEV=0"));
  alsa.push_back(alsa_record("plughw:CARD=1,DEV=0", "another name, same id"));
  alsa.push_back(alsa_record("plughw", "too short to be a plughw id"));
  alsa.push_back(alsa_record("sysdefault:CARD=0", "Default device"));
  EXPECT_EQ(kept_ids(AudioHostKind::ALSA, std::move(alsa)),
            (std::vector<std::string>{"alsa:plughw:CARD=0,DEV=0|HDA Intel, ALC",
                                      "alsa:plughw:CARD=1,DEV=0|plughw:CARD=1,DEV=0"}));

  // mic.monitor is dropped while usb-monitor stays, so a name that merely ends in "monitor" is not
  // enough.
  std::vector<AudioDevice> pulse;
  pulse.push_back(pulse_source_record("mic.monitor", "Monitor of mic"));
  pulse.push_back(pulse_source_record("mic", "Built-in microphone"));
  pulse.push_back(pulse_source_record("mic", "the same name again"));
  pulse.push_back(pulse_source_record("usb-monitor"));
  // The byte ff is never valid UTF-8; the shown name has U+FFFD (ef bf bd) in its place.
  pulse.push_back(pulse_source_record("odd", "bad \xff text"));
  EXPECT_EQ(kept_ids(AudioHostKind::PulseAudio, std::move(pulse)),
            (std::vector<std::string>{"pulseaudio:mic|Built-in microphone", "pulseaudio:usb-monitor|usb-monitor",
                                      "pulseaudio:odd|bad \xef\xbf\xbd text"}));
}

TEST(VoiceDeviceRules, TheStreamFormatPrefersFortyEightKilohertz) {
  auto range = [](std::uint16_t channels, SampleFormat format, std::uint32_t min, std::uint32_t max) {
    return ConfigRange{{}, min, max, channels, format};
  };
  auto config = [](std::uint16_t channels, std::uint32_t rate, SampleFormat format) {
    return DeviceConfig{{}, rate, channels, format};
  };
  struct Case {
    const char* what;
    DeviceConfig default_config;
    std::vector<ConfigRange> ranges;
    StreamFormat want;
  };
  // In the third case each range misses by one property: the first stops at 44100, the second has
  // one channel, the third is F32. So the default 44100 stays. The last case has a range of
  // exactly 48000 to 48000, which shows that both bounds count as inside and that a 96000 default
  // is lowered.
  const std::vector<Case> cases{
      {"i24 with an f32 range", config(2, 44100, SampleFormat::I24), {range(2, SampleFormat::F32, 8000, 192000)},
       {SampleFormat::F32, 48000}},
      {"no ranges", config(1, 48000, SampleFormat::I16), {}, {SampleFormat::I16, 48000}},
      {"no range holds 48 kHz", config(2, 44100, SampleFormat::I16),
       {range(2, SampleFormat::I16, 8000, 44100), range(1, SampleFormat::I16, 8000, 48000),
        range(2, SampleFormat::F32, 8000, 48000)},
       {SampleFormat::I16, 44100}},
      {"i24 without an f32 range of its channels", config(2, 44100, SampleFormat::I24),
       {range(1, SampleFormat::F32, 8000, 48000)}, {SampleFormat::I24, 44100}},
      {"a default rate above 48 kHz", config(1, 96000, SampleFormat::U16), {range(1, SampleFormat::U16, 48000, 48000)},
       {SampleFormat::U16, 48000}},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_stream_format(c.default_config, c.ranges), c.want) << c.what;
}

}  // namespace
}  // namespace venlox::engine::voice
