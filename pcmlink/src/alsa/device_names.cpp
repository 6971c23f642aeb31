/*
 * Merges the name hints and the devices found on the cards into one list, working on plain values
 * without calling libasound. Hints come first, in their given order, and keep their own
 * description. Each card device then adds a direct and a converting name, unless that exact name
 * is already listed. The small helpers settle the direction and the fallback name that the entries
 * carry.
 */
#include "pcmlink/alsa/device_names.hpp"

#include <set>

#include <fmt/format.h>

#include "venlox/text/utf8.hpp"

namespace pcmlink {

// The match is exact and case-sensitive. A missing value counts as both directions, as does any
// other text.
AlsaDirectionHint alsa_hint_direction(const std::optional<std::string>& ioid) {
  if (ioid == "Output") return AlsaDirectionHint::PlaybackOnly;
  if (ioid == "Input") return AlsaDirectionHint::CaptureOnly;
  return AlsaDirectionHint::Both;
}

// No value means the device answered for neither direction; the card walk then leaves it out.
std::optional<AlsaDirectionHint> alsa_card_device_direction(bool playback, bool capture) {
  if (playback && capture) return AlsaDirectionHint::Both;
  if (playback) return AlsaDirectionHint::PlaybackOnly;
  if (capture) return AlsaDirectionHint::CaptureOnly;
  return std::nullopt;
}

// A missing name or one that is not valid UTF-8 is replaced by the number, so device 3 becomes
// "Device 3".
std::string alsa_card_device_pcm_name(const std::optional<std::string>& reported, std::uint32_t device) {
  if (reported && venlox::text::is_valid_utf8(*reported)) return *reported;
  return fmt::format("Device {}", device);
}

std::vector<AlsaListedDevice> alsa_device_list(const std::vector<AlsaNameHint>& hints,
                                               const std::vector<AlsaCardDevice>& card_devices) {
  std::vector<AlsaListedDevice> devices;
  // Only generated names are checked against this; two hints of one name are both kept.
  std::set<std::string> seen;
  for (const AlsaNameHint& hint : hints) {
    if (!hint.name) continue;
    seen.insert(*hint.name);
    devices.push_back({*hint.name, hint.description, alsa_hint_direction(hint.ioid)});
  }
  struct Flavour {
    const char* prefix;
    const char* second_line;
  };
  static constexpr Flavour kFlavours[] = {{"hw", "Direct hardware device without any conversions"},
                                          {"plughw", "Hardware device with all software conversions"}};
  for (const AlsaCardDevice& card_device : card_devices) {
    for (const Flavour& flavour : kFlavours) {
      std::string name = fmt::format("{}:CARD={},DEV={}", flavour.prefix, card_device.card, card_device.device);
      // The comparison is by text: card 0, device 0 yields "hw:CARD=0,DEV=0", dropped only if a
      // hint or an earlier card device used precisely that name. insert copies the name, so it can
      // still be moved into the entry below.
      if (!seen.insert(name).second) continue;
      std::string first_line = card_device.card_name
                                   ? fmt::format("{}, {}", *card_device.card_name, card_device.pcm_name)
                                   : card_device.pcm_name;
      devices.push_back({std::move(name), first_line + "\n" + flavour.second_line, card_device.direction});
    }
  }
  return devices;
}

}  // namespace pcmlink
