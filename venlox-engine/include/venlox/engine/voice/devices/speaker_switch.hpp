#pragma once
// Moving the call's speaker to a device, or reopening it after the devices changed, without
// blocking the runtime: the slot is emptied under the call's lock, the device opens on the
// blocking pool with no lock held, and the new stream goes in only if it is still wanted.
// Beside it the test the device-change handler applies before reopening a microphone or a
// speaker: the stream failed, or the choice now resolves to another device, with a guard
// against reopening a device that fails again at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/devices/call_devices.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {

// What the speaker switch reads of the voice call: its asynchronous lock, whether a call is
// active (read and written under that lock), and the call speaker's slot.
struct VoiceCallState {
  VoiceCallState(core::asio::any_io_executor executor, std::shared_ptr<SpeakerSlot> speaker_slot)
      : lock(std::move(executor)), speaker(std::move(speaker_slot)) {}
  core::AsyncMutex lock;
  bool call_active = false;
  std::shared_ptr<SpeakerSlot> speaker;
};

struct SpeakerSwitchDeps {
  std::shared_ptr<VoiceAudio> audio;
  boost::asio::thread_pool* blocking_pool = nullptr;
  // Empty: the mixer's speaker.
  CallSpeakerOpen open;
};

// "speaker init panicked: <failure>" and "audio init panicked: <failure>": an opening task
// that ended abnormally.
core::CoreError speaker_init_panic_error(std::string_view failure);
core::CoreError audio_init_panic_error(std::string_view failure);

// `reopen`: true from the device-change handler (reopen whatever is open, even on the same
// device; nothing when nothing is open), false from a call start or a device pick (nothing when
// the same device is already open). An opening error is returned with the slot left empty; a
// new output that arrives after the call ended in reopen mode is closed, and that is success.
// The call state must outlive the switch.
boost::asio::awaitable<std::expected<void, core::CoreError>> switch_speaker_output(
    VoiceCallState& call, SpeakerSwitchDeps deps, std::optional<std::string> requested, bool reopen);

// The call microphone's opening task on the blocking pool, for the microphone switch: an opening
// error comes back as it is, a task that ends abnormally as "audio init panicked: <failure>".
boost::asio::awaitable<std::expected<OpenedMic, core::CoreError>> open_mic_on_pool(boost::asio::thread_pool& pool,
                                                                                  std::shared_ptr<VoiceAudio> audio,
                                                                                  std::string requested,
                                                                                  std::uint64_t generation);

// The stream open for one kind of device.
struct DeviceInUse {
  std::optional<std::string> opened_device_name;
  std::uint64_t generation = 0;
};

using ReopenClock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point reopen_clock_now();

// `resolved`: what the requested device (or the default) resolves to now; `failed`: the
// generations of this kind that reported a failure in the batch; `kind`: "mic" or "speaker".
// Logs its decision and, when it answers true, sets `last_reopen` to now.
bool should_reopen_device(const DeviceInUse& in_use, const std::optional<std::string>& resolved,
                          std::span<const std::uint64_t> failed,
                          std::optional<std::chrono::steady_clock::time_point>& last_reopen, std::string_view kind,
                          const ReopenClock& now = reopen_clock_now);

}  // namespace venlox::engine::voice
