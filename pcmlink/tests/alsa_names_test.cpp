/*
 * Checks how ALSA name hints and card devices are merged into one device list, and how a card
 * device gets its direction and name. The inputs are built by hand, so no sound hardware is
 * needed. The list is tested by a table of cases compared whole, order included.
 */
#include <gtest/gtest.h>

#include "pcmlink/alsa/device_names.hpp"

namespace pcmlink {
namespace {

using Hint = AlsaDirectionHint;

// Takes its arguments in the order of the struct's fields, which keeps each table row on one line.
AlsaCardDevice card_device(std::optional<std::string> card_name, std::string pcm, std::uint32_t card,
                           std::uint32_t device, Hint direction) {
  return AlsaCardDevice{std::move(card_name), std::move(pcm), card, device, direction};
}

TEST(AlsaDeviceList, HintsFirstThenGeneratedNamesOfEachCardDevice) {
  struct Case {
    const char* what;
    std::vector<AlsaNameHint> hints;
    std::vector<AlsaCardDevice> cards;
    std::vector<AlsaListedDevice> expected;
  };
  // Both lines begin with a line break because they follow the card and device names in the
  // description.
  const std::string hw_line = "\nDirect hardware device without any conversions";
  const std::string plug_line = "\nHardware device with all software conversions";
  const Case cases[] = {
      {"one card, two hints",
       {{"pulse", "PulseAudio Sound Server", std::nullopt}, {"null", "Discard all samples", "Output"}},
       {card_device("HDA Intel", "ALC892 Analog", 0, 0, Hint::Both)},
       {{"pulse", "PulseAudio Sound Server", Hint::Both},
        {"null", "Discard all samples", Hint::PlaybackOnly},
        {"hw:CARD=0,DEV=0", "HDA Intel, ALC892 Analog" + hw_line, Hint::Both},
        {"plughw:CARD=0,DEV=0", "HDA Intel, ALC892 Analog" + plug_line, Hint::Both}}},
      {"a hint of a generated name keeps the hint's entry",
       {{"hw:CARD=0,DEV=3", "Front speakers", "Output"}},
       {card_device("USB Audio", "USB Audio", 0, 3, Hint::Both)},
       {{"hw:CARD=0,DEV=3", "Front speakers", Hint::PlaybackOnly},
        {"plughw:CARD=0,DEV=3", "USB Audio, USB Audio" + plug_line, Hint::Both}}},
      {"two hints of one name are both listed",
       {{"twin", "first", "Input"}, {"twin", std::nullopt, "Duplex"}},
       {},
       {{"twin", "first", Hint::CaptureOnly}, {"twin", std::nullopt, Hint::Both}}},
      {"a hint without a name is left out",
       {{std::nullopt, "nameless", "Output"}},
       {},
       {}},
      {"a capture-only card device without a card name",
       {},
       {card_device(std::nullopt, "Mic", 1, 2, Hint::CaptureOnly)},
       {{"hw:CARD=1,DEV=2", "Mic" + hw_line, Hint::CaptureOnly},
        {"plughw:CARD=1,DEV=2", "Mic" + plug_line, Hint::CaptureOnly}}},
  };
  // The table also fixes the directions of hints: Output gives playback only, Input capture only,
  // and Duplex or none gives both. A hint named hw:CARD=0,DEV=3 replaces just that generated
  // entry, so the plughw one is still listed.
  for (const Case& c : cases) {
    EXPECT_EQ(alsa_device_list(c.hints, c.cards), c.expected) << c.what;
  }
}

TEST(AlsaDeviceList, DirectionsAndNamesOfCardDevices) {
  EXPECT_EQ(alsa_card_device_direction(true, true), Hint::Both);
  EXPECT_EQ(alsa_card_device_direction(true, false), Hint::PlaybackOnly);
  EXPECT_EQ(alsa_card_device_direction(false, true), Hint::CaptureOnly);
  // A device with neither direction has no value at all, which differs from Both.
  EXPECT_EQ(alsa_card_device_direction(false, false), std::nullopt);
  EXPECT_EQ(alsa_card_device_pcm_name("ALC892 Analog", 0), "ALC892 Analog");
  // The byte 0xff never occurs in valid UTF-8, so the name is given up for the device number, as
  // when there is no name.
  EXPECT_EQ(alsa_card_device_pcm_name(std::string("Bad \xff name"), 7), "Device 7");
  EXPECT_EQ(alsa_card_device_pcm_name(std::nullopt, 3), "Device 3");
}

}  // namespace
}  // namespace pcmlink
