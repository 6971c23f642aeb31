// The ALSA device list as libasound announces it: the card walk and the name hints.
#include <string>

#include "libasound.hpp"
#include "pcmlink/alsa/host.hpp"
#include "venlox/text/utf8.hpp"

namespace pcmlink {

namespace {

// An allocation failure, a refused query and a name that is not valid UTF-8 all give no name; the
// card's devices are still listed. The reported text belongs to info, so it is copied before info
// is freed.
std::optional<std::string> card_name_of(snd_ctl_t* control) {
  snd_ctl_card_info_t* info = nullptr;
  if (snd_ctl_card_info_malloc(&info) < 0) return std::nullopt;
  std::optional<std::string> name;
  if (snd_ctl_card_info(control, info) >= 0) {
    if (const char* reported = snd_ctl_card_info_get_name(info); reported && venlox::text::is_valid_utf8(reported)) {
      name = reported;
    }
  }
  snd_ctl_card_info_free(info);
  return name;
}

struct PcmInfoFree {
  void operator()(snd_pcm_info_t* info) const { snd_pcm_info_free(info); }
};
using PcmInfo = std::unique_ptr<snd_pcm_info_t, PcmInfoFree>;

// The info of one device for one stream direction, when the device answers for it.
PcmInfo stream_info(snd_ctl_t* control, int device, snd_pcm_stream_t stream) {
  snd_pcm_info_t* raw = nullptr;
  if (snd_pcm_info_malloc(&raw) < 0) return nullptr;
  PcmInfo info(raw);
  // Device, subdevice and stream are the question that snd_ctl_pcm_info reads from the structure,
  // so they must be set before the call. Subdevice 0 answers for the whole device.
  snd_pcm_info_set_device(info.get(), static_cast<unsigned>(device));
  snd_pcm_info_set_subdevice(info.get(), 0);
  snd_pcm_info_set_stream(info.get(), stream);
  // Failure here is normal: a playback-only device has no capture info, and the null result is how
  // the caller learns that.
  if (snd_ctl_pcm_info(control, info.get()) < 0) return nullptr;
  return info;
}

// A card whose control interface does not open adds nothing, and the walk goes on to the next
// card.
void walk_card_devices(int card, std::vector<AlsaCardDevice>& found) {
  snd_ctl_t* control = nullptr;
  if (snd_ctl_open(&control, ("hw:" + std::to_string(card)).c_str(), 0) < 0) return;
  std::optional<std::string> card_name = card_name_of(control);
  // -1 asks for the first device, and the call writes -1 again after the last. With devices 0 and
  // 3 the value runs -1, 0, 3, -1.
  int device = -1;
  while (snd_ctl_pcm_next_device(control, &device) >= 0 && device != -1) {
    PcmInfo playback = stream_info(control, device, SND_PCM_STREAM_PLAYBACK);
    PcmInfo capture = stream_info(control, device, SND_PCM_STREAM_CAPTURE);
    auto direction = alsa_card_device_direction(playback != nullptr, capture != nullptr);
    if (!direction) continue;
    // The playback name wins when both directions exist. The pointer leads into the info object,
    // so playback and capture must live until the name is copied below.
    const char* reported = snd_pcm_info_get_name(playback ? playback.get() : capture.get());
    auto pcm_name = alsa_card_device_pcm_name(reported ? std::optional<std::string>(reported) : std::nullopt,
                                              static_cast<std::uint32_t>(device));
    found.push_back({card_name, std::move(pcm_name), static_cast<std::uint32_t>(card),
                     static_cast<std::uint32_t>(device), *direction});
  }
  snd_ctl_close(control);
}

std::vector<AlsaCardDevice> walk_cards() {
  std::vector<AlsaCardDevice> found;
  int card = -1;
  // An error ends the walk: asking again would name the same card.
  while (snd_card_next(&card) >= 0 && card != -1) walk_card_devices(card, found);
  return found;
}

// libasound allocates the value and leaves freeing it to the caller, hence the copy and the free.
// A null value means the hint lacks this field.
std::optional<std::string> hint_value(const void* hint, const char* id) {
  char* value = snd_device_name_get_hint(hint, id);
  if (!value) return std::nullopt;
  std::string text(value);
  std::free(value);
  return text;
}

std::vector<AlsaNameHint> name_hints() {
  void** hints = nullptr;
  // Card -1 asks for the hints of all cards and those tied to none. A failure gives an empty list,
  // so the card devices can still be listed alone.
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || !hints) return {};
  std::vector<AlsaNameHint> found;
  for (void** at = hints; *at; ++at) {
    found.push_back({hint_value(*at, "NAME"), hint_value(*at, "DESC"), hint_value(*at, "IOID")});
  }
  snd_device_name_free_hint(hints);
  return found;
}

}  // namespace

std::vector<AlsaListedDevice> alsa_list_devices() {
  std::vector<AlsaCardDevice> cards = walk_cards();
  return alsa_device_list(name_hints(), cards);
}

}  // namespace pcmlink
