#pragma once
// How the ALSA device list is put together from what libasound announced: the name hints first,
// in their order, then a direct ("hw") and a converting ("plughw") name for every PCM device of
// every card, each generated name listed once and never beside a hint of the same name.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pcmlink/host.hpp"

namespace pcmlink {

// One name hint as snd_device_name_get_hint gave its NAME, DESC and IOID.
struct AlsaNameHint {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> ioid;
};

// What the card walk found of one PCM device of a card.
struct AlsaCardDevice {
  std::optional<std::string> card_name;
  std::string pcm_name;
  std::uint32_t card = 0;
  std::uint32_t device = 0;
  AlsaDirectionHint direction = AlsaDirectionHint::Both;
};

// A device of the list before it is tied to its host.
struct AlsaListedDevice {
  std::string pcm_name;
  std::optional<std::string> description;
  AlsaDirectionHint direction = AlsaDirectionHint::Both;
  friend bool operator==(const AlsaListedDevice&, const AlsaListedDevice&) = default;
};

// "Output" plays only, "Input" records only, anything else (or nothing) both.
AlsaDirectionHint alsa_hint_direction(const std::optional<std::string>& ioid);
// Which streams a card's PCM device answered for; none when it answered for neither.
std::optional<AlsaDirectionHint> alsa_card_device_direction(bool playback, bool capture);
// The PCM name of a card device: libasound's name when it is valid UTF-8, else "Device <d>".
std::string alsa_card_device_pcm_name(const std::optional<std::string>& reported, std::uint32_t device);

std::vector<AlsaListedDevice> alsa_device_list(const std::vector<AlsaNameHint>& hints,
                                               const std::vector<AlsaCardDevice>& card_devices);

}  // namespace pcmlink
