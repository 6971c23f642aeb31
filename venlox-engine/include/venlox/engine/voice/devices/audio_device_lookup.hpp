#pragma once
// The short blocking tasks the device settings and a running call use to find audio
// devices: the listing of every device (inputs, then outputs), the lookup of the devices a
// call should use after the system's devices changed, and the one start of the audio watch
// thread per process. All of them block on the sound server: run them on the blocking pool.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pcmlink/host.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"

namespace venlox::engine::voice {

struct AudioDeviceEntry {
  std::string id;    // the saved form, "pulseaudio:<name>" or "alsa:<pcm>"
  std::string name;  // what the settings show
  std::string kind;  // "input" or "output"
  friend bool operator==(const AudioDeviceEntry&, const AudioDeviceEntry&) = default;
};

// [{"id","name","kind"}, ...]
nlohmann::ordered_json audio_devices_json(const std::vector<AudioDeviceEntry>& devices);

// One pass over a host: its input devices, then its output devices, each in the host's order.
std::vector<AudioDeviceEntry> list_host_audio_devices(const pcmlink::AudioHost& host);
using HostDeviceLister = std::function<std::vector<AudioDeviceEntry>(const pcmlink::AudioHost&)>;

// Starts the watch thread, then lists the shared host. A PulseAudio host that lists nothing
// is reconnected once ("[voice] audio server listed no device; reconnecting") and the second
// list is the answer even when empty; an ALSA host's empty list is answered at once. No host
// at all lists nothing.
std::vector<AudioDeviceEntry> list_audio_devices_blocking(VoiceAudio& audio,
                                                          const HostDeviceLister& lister = list_host_audio_devices);

struct AudioDeviceRequest {
  std::optional<std::string> input_name;
  bool want_input = false;
  std::optional<std::string> output_name;
  bool want_output = false;
};

struct AudioDeviceResolution {
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> default_output;
  friend bool operator==(const AudioDeviceResolution&, const AudioDeviceResolution&) = default;
};

// The wanted devices by their saved names (the default when none is saved or the named one
// is gone), and the default output in every case; a slot stays empty when nothing is found.
AudioDeviceResolution resolve_audio_devices_blocking(VoiceAudio& audio, const AudioDeviceRequest& request);

// The kernel keeps 15 bytes of a thread's name and refuses a longer one whole, so the
// "venlox-audio-watch" thread shows under this much of its name.
inline constexpr const char* kWatchThreadName = "venlox-audio-wa";

// Starts a thread named "venlox-audio-watch" running `body`, one of the record's own (it is
// joined when the record goes); false when it could not be started.
using WatchThreadStarter = std::function<bool(VoiceAudio& audio, std::function<void()> body)>;
bool start_named_watch_thread(VoiceAudio& audio, std::function<void()> body);

// Starts the watch thread running `body` unless one runs already; several first callers at once
// start one. A failed start clears the running flag again (a later call retries) and is not
// reported; the body clears it when it ends.
void ensure_audio_watch_thread(VoiceAudio& audio, const WatchThreadStarter& start, std::function<void()> body);

}  // namespace venlox::engine::voice
