#pragma once
// What the voice engine keeps for the whole program run, in one record of the process context:
// the audio host cache and its lock, the stream generation counter, the device-event channel's
// slot, and the environment the audio code reads (tests hand their own).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "pcmlink/host.hpp"
#include "pcmlink/pulse/client.hpp"
#include "venlox/core/files.hpp"
#include "venlox/engine/voice/devices/device_events.hpp"
#include "venlox/engine/voice/owned_threads.hpp"

namespace venlox::core {
class ProcessContext;
}

namespace venlox::engine::voice {

struct VoiceAudio {
  VoiceAudio();
  VoiceAudio(const VoiceAudio&) = delete;
  VoiceAudio& operator=(const VoiceAudio&) = delete;
  // Ends the audio-server watch and waits for it and for any sound-server connector still
  // trying: none of them outlives the record.
  ~VoiceAudio();

  std::mutex host_cache_mutex;
  std::shared_ptr<pcmlink::AudioHost> host_cache;
  // The next stream generation; generations start at 1 and are never 0.
  std::atomic<std::uint64_t> stream_generation_counter{1};
  std::shared_ptr<DeviceEventSlot> device_events = std::make_shared<DeviceEventSlot>();
  // Set while the "venlox-audio-watch" thread runs: set by its start, cleared by the thread on
  // every way out (or by a start that failed).
  const std::shared_ptr<std::atomic<bool>> audio_watch_running = std::make_shared<std::atomic<bool>>(false);
  pcmlink::PulseEnvironment environment = pcmlink::PulseEnvironment::of_process();
  // Readable once the record goes: the watch's main loop watches it and ends.
  core::UniqueFd audio_watch_stop;
  // Last, so they are joined while the rest still stands: the watch thread, and the threads
  // that try to reach the sound server for the host cache (a try given up on runs to its own
  // end, within the client's reply limit).
  OwnedThreads audio_watch;
  OwnedThreads pulse_connectors;
};

// The run's voice record.
std::shared_ptr<VoiceAudio> voice_audio(core::ProcessContext& process);

// Reads the counter and adds one in one step.
std::uint64_t take_stream_generation(VoiceAudio& audio);

}  // namespace venlox::engine::voice
