/*
 * Lists the host's audio devices, resolves which of them a request would use, and starts the
 * thread that watches the audio server. Listing and resolving share the cached host from
 * default_audio_host, and a PulseAudio host that lists nothing is dropped and connected again
 * once. The shared audio_watch_running flag keeps repeated calls from starting a second watch
 * while one runs.
 */
#include "venlox/engine/voice/devices/audio_device_lookup.hpp"

#include <pthread.h>

#include <exception>
#include <thread>

#include "pcmlink/device.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"
#include "venlox/engine/voice/devices/device_events.hpp"
#include "venlox/engine/voice/devices/device_watch.hpp"
#include "venlox/engine/voice/devices/voice_devices.hpp"

namespace venlox::engine::voice {

namespace {

constexpr api::WireField<AudioDeviceEntry> kAudioDeviceFields[] = {api::field<&AudioDeviceEntry::id>("id"),
                                                                   api::field<&AudioDeviceEntry::name>("name"),
                                                                   api::field<&AudioDeviceEntry::kind>("kind")};
constexpr api::WireRecord<AudioDeviceEntry> kAudioDevice{"struct AudioDeviceEntry", kAudioDeviceFields,
                                                         api::WireForms::object};

}  // namespace

const api::WireRecord<AudioDeviceEntry>& wire_record(std::type_identity<AudioDeviceEntry>) { return kAudioDevice; }

nlohmann::ordered_json audio_devices_json(const std::vector<AudioDeviceEntry>& devices) {
  return api::to_wire_json(devices);
}

std::vector<AudioDeviceEntry> list_host_audio_devices(const pcmlink::AudioHost& host) {
  std::vector<AudioDeviceEntry> entries;
  // Inputs come before outputs, and each entry carries its direction as a word in kind.
  for (const std::uint8_t direction : {kDirectionInput, kDirectionOutput}) {
    for (auto& device : list_direction_devices(host, direction)) {
      auto listed = make_listed_device(std::move(device));
      entries.push_back(AudioDeviceEntry{.id = std::move(listed.id_text),
                                         .name = std::move(listed.display_name),
                                         .kind = std::string(direction_word(direction))});
    }
  }
  return entries;
}

std::vector<AudioDeviceEntry> list_audio_devices_blocking(VoiceAudio& audio, const HostDeviceLister& lister) {
  // Each listing also gives the watch a chance to start, including after an earlier watch has
  // ended and cleared its flag.
  start_audio_server_watch(audio);
  auto host = default_audio_host(audio);
  if (!host) return {};
  auto listed = lister(**host);
  // An empty list from ALSA is taken as the answer; from PulseAudio it is treated as a possible
  // sign of a stale connection.
  if (!listed.empty() || (*host)->kind() != pcmlink::AudioHostKind::PulseAudio) return listed;
  core::diag_log("[voice] audio server listed no device; reconnecting");
  forget_audio_host(audio);
  // The local reference must go as well as the cache's, or the old host would stay alive while the
  // new one connects.
  host->reset();
  auto again = default_audio_host(audio);
  if (!again) return {};
  // The second answer stands even when it is empty, so there is one reconnect per call at most.
  return lister(**again);
}

AudioDeviceResolution resolve_audio_devices_blocking(VoiceAudio& audio, const AudioDeviceRequest& request) {
  AudioDeviceResolution found;
  if (request.want_input) {
    auto choice = choose_voice_device(audio, request.input_name, kDirectionInput);
    if (choice.chosen) found.input = std::move(choice.chosen->id_text);
  }
  if (request.want_output) {
    auto choice = choose_voice_device(audio, request.output_name, kDirectionOutput);
    if (choice.chosen) found.output = std::move(choice.chosen->id_text);
  }
  // The default output is looked up even when no output was asked for, because the device-change
  // handling compares it between batches.
  if (auto host = default_audio_host(audio)) {
    if (auto device = default_voice_device(audio, **host, kDirectionOutput)) found.default_output = device_id_text(*device);
  }
  return found;
}

bool start_named_watch_thread(VoiceAudio& audio, std::function<void()> body) {
  auto started = audio.audio_watch.start([body = std::move(body)] {
    pthread_setname_np(pthread_self(), kWatchThreadName);
    body();
  });
  if (started) return true;
  core::diag_logf("[voice] audio watch thread could not start: {}", started.error());
  return false;
}

void ensure_audio_watch_thread(VoiceAudio& audio, const WatchThreadStarter& start, std::function<void()> body) {
  // The exchange claims the flag in one step: of two callers arriving together, one reads false
  // and goes on to start the thread.
  if (audio.audio_watch_running->exchange(true)) return;
  // A failed start gives the claim back so that a later call can try again; after a successful
  // one, the watch clears the flag when it ends.
  if (!start(audio, std::move(body))) audio.audio_watch_running->store(false);
}

}  // namespace venlox::engine::voice
