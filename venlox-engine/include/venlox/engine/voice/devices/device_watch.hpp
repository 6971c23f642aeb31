#pragma once
// Following the system's audio devices while the program runs. Two kinds of producer feed the
// run's device-event channel: the "venlox-audio-watch" thread, which keeps a connection of its
// own to the sound server and posts ServerChanged for plugs, unplugs and default changes (and
// WatchEnded once when that connection fails), and the loss hooks of the call's streams, which
// post StreamLost with the stream's generation. One handler task reads the channel, merges what
// arrives within 250 ms into a batch and then, per batch: forgets the cached host after a watch
// ended, tells the interface, drops the sound-effect output when the default output changed,
// and reopens the call's microphone and speaker when they were lost or their choice now
// resolves to another device.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "pcmlink/pulse/client.hpp"
#include "pcmlink/pulse/server_watch.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/unbounded_channel.hpp"
#include "venlox/engine/voice/call/voice_events.hpp"
#include "venlox/engine/voice/devices/audio_device_lookup.hpp"
#include "venlox/engine/voice/devices/device_events.hpp"
#include "venlox/engine/voice/devices/speaker_switch.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/effects/sfx_output.hpp"

namespace venlox::core {
class AppState;
}

namespace venlox::engine::voice {

// What the watch's connection calls itself on the server.
inline constexpr const char* kDeviceWatchClientName = "venlox-device-watch";
// Messages that arrive this long after a batch's first one wait for the next batch.
inline constexpr std::chrono::milliseconds kDeviceBatchWindow{250};

// The body of the watch thread: runs the server watch, posting ServerChanged per device change.
// A failed connection is logged ("[voice] audio-server watch ended: <why>") and posts WatchEnded;
// a closed channel ends it quietly. The running flag is cleared before either, so a start
// arriving meanwhile may already begin the next watch.
// A readable `stop` (-1: none) ends it quietly, as the voice record does when it goes.
void audio_watch_thread_main(core::UnboundedSender<VoiceDeviceEvent> sender, pcmlink::PulseEnvironment env,
                             std::shared_ptr<std::atomic<bool>> running,
                             std::chrono::milliseconds step_limit = pcmlink::kWatchStepLimit, int stop = -1);

// Starts the watch thread unless the device-event channel is not open yet, no server socket is
// found or a watch runs already. Never blocks for long (one look at the socket's path).
void start_audio_server_watch(VoiceAudio& audio, const WatchThreadStarter& start = start_named_watch_thread);

// What one batch of messages says.
struct DeviceBatch {
  bool changed = false;      // a server change or an ended watch
  bool watch_ended = false;
  // The generations that failed, in arrival order. A dead server makes one stream report its
  // loss more than once; each generation is kept once.
  std::vector<std::uint64_t> mic_failed;
  std::vector<std::uint64_t> speaker_failed;
  friend bool operator==(const DeviceBatch&, const DeviceBatch&) = default;
};
DeviceBatch summarize_device_batch(std::span<const VoiceDeviceEvent> events);

// The devices the call would use now: the microphone's and the speaker's choices (asked only for
// those in use) and the default output (always). Blocking.
AudioDeviceResolution resolve_device_choices(VoiceAudio& audio, bool mic_in_use, bool speaker_in_use,
                                             const std::optional<std::string>& requested_mic,
                                             const std::optional<std::string>& requested_speaker);

// What the handler copies of the call under its lock.
struct CallDevicesSnapshot {
  std::shared_ptr<const VoiceEventSink> event_sink;
  std::optional<DeviceInUse> mic;  // only while the call's microphone runs
  std::optional<std::string> requested_mic;
  std::optional<DeviceInUse> speaker;  // only while a speaker output is open
  std::optional<std::string> requested_speaker;
};

using SwitchResult = std::expected<void, core::CoreError>;

// The clock of the batch windows: the time a batch's first message arrives, and a wait until
// the window's end. The handler waits again after each message the window takes in and gives
// the wait up when a message comes first, so a wait ends as soon as it is cancelled.
struct BatchWindowClock {
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point end)> wait_until;
};
// The real clock: the steady clock and a timer.
BatchWindowClock steady_batch_window_clock();

// How the handler reaches the call: the copy under the call's lock, and the two switches (each
// takes the locks it needs itself).
struct DeviceCallAccess {
  std::function<boost::asio::awaitable<CallDevicesSnapshot>()> read;
  std::function<boost::asio::awaitable<SwitchResult>(std::string requested)> switch_mic;
  std::function<boost::asio::awaitable<SwitchResult>(std::optional<std::string> requested)> switch_speaker;
};

struct DeviceChangeDeps {
  boost::asio::thread_pool* blocking_pool = nullptr;
  DeviceCallAccess call;
  // The sound-effect output's slot; none when the program plays no effects.
  std::shared_ptr<SfxOutputSlot> sfx_slot;
  // The reopen guard's clock.
  ReopenClock clock = reopen_clock_now;
  // The batch windows' clock.
  BatchWindowClock window_clock = steady_batch_window_clock();
  // Told when a batch has been worked through, reopens included (may be empty).
  std::function<void()> batch_done;
};

// Kept across batches for the life of the handler.
struct DeviceHandlerState {
  std::optional<std::chrono::steady_clock::time_point> last_mic_reopen;
  std::optional<std::chrono::steady_clock::time_point> last_speaker_reopen;
  bool default_output_recorded = false;
  std::optional<std::string> last_default_output;
};

// One batch, steps in order; never fails (what goes wrong is logged).
boost::asio::awaitable<void> process_device_batch(std::shared_ptr<VoiceAudio> audio, DeviceBatch batch,
                                                  DeviceHandlerState& state, DeviceChangeDeps& deps);

// Reads the channel until it closes or the voice record is gone.
boost::asio::awaitable<void> device_change_handler(std::weak_ptr<VoiceAudio> audio,
                                                   core::UnboundedReceiver<VoiceDeviceEvent> receiver,
                                                   DeviceChangeDeps deps);

// Opens the record's channel and starts the handler on `executor`, the first time only; false
// when the channel was open already.
bool start_device_change_handler_on(boost::asio::any_io_executor executor, const std::shared_ptr<VoiceAudio>& audio,
                                    DeviceChangeDeps deps);
// The same for an account session: the handler reaches that session's call.
void start_device_change_handler(const std::shared_ptr<core::AppState>& state);

// A call as a test or a tool hands it in: the speaker switch's call state and what the handler
// copies besides it, all read under the call state's lock.
struct DeviceCallRecord {
  DeviceCallRecord(boost::asio::any_io_executor executor, std::shared_ptr<SpeakerSlot> speaker)
      : call(std::move(executor), std::move(speaker)) {}
  VoiceCallState call;
  std::optional<DeviceInUse> mic;
  std::optional<std::string> requested_mic;
  std::shared_ptr<const VoiceEventSink> event_sink;
};
// The speaker is switched through `switch_speaker_output` with the reopen flag set, on the voice
// record while it exists (the access does not keep it alive); the microphone through `switch_mic`.
DeviceCallAccess call_record_access(std::shared_ptr<DeviceCallRecord> record, std::weak_ptr<VoiceAudio> audio,
                                    boost::asio::thread_pool* blocking_pool,
                                    std::function<boost::asio::awaitable<SwitchResult>(std::string)> switch_mic);

// The account session's call: the session's lock, its microphone and the run's speaker slot.
DeviceCallAccess session_call_access(const std::shared_ptr<core::AppState>& state);

// The microphone switch of the call, through which the handler reopens the microphone. Not in
// this build yet: it answers so and logs it.
boost::asio::awaitable<SwitchResult> switch_call_microphone(std::shared_ptr<core::AppState> state,
                                                            std::string requested);

}  // namespace venlox::engine::voice
