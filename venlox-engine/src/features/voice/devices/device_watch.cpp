/*
 * Turns audio-server changes and lost streams into reopened call devices. Events pass through one
 * channel to device_change_handler, which gathers those of a short window into a batch.
 * process_device_batch then drops a dead host, announces the change, resolves the devices and
 * switches mic or speaker where needed. Batches run one after another, which is why
 * DeviceHandlerState has no lock. Blocking device work goes to a thread pool, and the channel
 * opens once, so a second handler for the same VoiceAudio is refused.
 */
#include "venlox/engine/voice/devices/device_watch.hpp"

#include <algorithm>
#include <exception>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/devices/audio_host.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

// The handler's own queue of arrivals: unlike the run's channel, a wait on it can be raced
// against the batch's timer and given up.
using ArrivalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, VoiceDeviceEvent)>;
// When this many events are queued, forward_arrivals waits in its send and later ones stay in the
// unbounded channel, so a burst is delayed rather than dropped.
constexpr std::size_t kArrivalCapacity = 256;

asio::awaitable<void> forward_arrivals(core::UnboundedReceiver<VoiceDeviceEvent> receiver,
                                       std::shared_ptr<ArrivalChannel> arrivals) {
  for (;;) {
    auto next = co_await receiver.receive();
    // An empty result means that the source channel has ended.
    if (!next) break;
    auto sending =
        arrivals->async_send(boost::system::error_code{}, std::move(*next), asio::as_tuple(asio::use_awaitable));
    auto [error] = co_await std::move(sending);
    if (error) break;
  }
  // Closing makes the handler's next receive on an empty queue fail, which is how the end of the
  // source reaches it.
  arrivals->close();
}

// Keeps first-seen order: losses of generations 4, 4 and 5 leave 4 and 5.
void keep_once(std::vector<std::uint64_t>& generations, std::uint64_t generation) {
  if (std::find(generations.begin(), generations.end(), generation) == generations.end()) {
    generations.push_back(generation);
  }
}

asio::awaitable<void> wait_on_steady_timer(std::chrono::steady_clock::time_point end) {
  asio::steady_timer window(co_await asio::this_coro::executor, end);
  // When an arrival wins the race, this wait is cancelled; as_tuple hands that back as a value
  // instead of throwing. An end already past completes at once.
  co_await window.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Collects what arrives until the window that began with the batch's first message is over
// (or the channel closed).
asio::awaitable<void> collect_window(ArrivalChannel& arrivals, std::vector<VoiceDeviceEvent>& batch,
                                     const BatchWindowClock& clock, std::chrono::steady_clock::time_point window_end) {
  using namespace asio::experimental::awaitable_operators;
  for (;;) {
    // The end is fixed by the caller and does not move with new arrivals, so a steady stream of
    // events cannot hold a batch open.
    auto window = clock.wait_until(window_end);
    // The operator cancels the side that loses. Because of as_tuple, a closed channel finishes the
    // race as an ordinary result; an exception would leave the operator waiting for the timer.
    auto racing = std::move(window) || arrivals.async_receive(asio::as_tuple(asio::use_awaitable));
    auto racing_joined = core::await_join(std::move(racing));
    auto raced = co_await std::move(racing_joined);
    // Index 0 is the timer: the window is over.
    if (raced.index() == 0) co_return;
    auto [error, event] = std::get<1>(std::move(raced));
    // The channel has closed, but the events gathered so far remain in the batch and are still
    // processed.
    if (error) co_return;
    batch.push_back(std::move(event));
  }
}

// The default output changed (or is gone) since the last batch: the kept sound-effect output
// plays on the old one, so it goes; the next sound opens the new default. Blocking: the slot's
// lock is held while an output opens.
void forget_sfx_output_if_moved(DeviceHandlerState& state, const std::shared_ptr<SfxOutputSlot>& slot,
                                const std::optional<std::string>& default_output) {
  // The first batch just records the default, having nothing to compare it with. After that, "a"
  // followed by "b" or by no default counts as moved, while "a" followed by "a" does not.
  const bool moved = state.default_output_recorded && (!default_output || default_output != state.last_default_output);
  if (moved && slot) {
    std::optional<SfxOutputContents> taken;
    {
      // The contents are taken out under the lock and cleared after it is released, so a sound
      // that needs the slot does not wait for the teardown.
      auto guard = lock_sfx_output_slot(*slot);
      taken = std::exchange(guard.contents, std::nullopt);
    }
    if (taken) {
      core::diag_log("[sfx] default output changed; reopening on the next sound");
      clear_sfx_output_slot(std::move(taken));
    }
  }
  // Recorded even without a slot, so the next comparison is against the latest default.
  state.default_output_recorded = true;
  state.last_default_output = default_output;
}

}  // namespace

// Blocks its thread in run_server_watch until the watch ends. A normal end is silent; a failure is
// logged and sent as WatchEnded, which makes the handler drop the cached host. The device_changed
// handler returns the result of its send to the watch.
void audio_watch_thread_main(core::UnboundedSender<VoiceDeviceEvent> sender, pcmlink::PulseEnvironment env,
                             std::shared_ptr<std::atomic<bool>> running, std::chrono::milliseconds step_limit, int stop) {
  const pcmlink::ServerWatchHandlers handlers{
      .subscribed = [] { core::diag_log("[voice] watching the audio server for device changes"); },
      .device_changed = [&sender] { return sender.send(ServerChanged{}); },
  };
  auto outcome = pcmlink::run_server_watch(
      env, {.client_name = kDeviceWatchClientName, .step_limit = step_limit, .stop_fd = stop}, handlers);
  // Cleared before WatchEnded is sent, so whoever reacts to that event finds the flag free and can
  // start a new watch.
  running->store(false);
  if (outcome) return;
  core::diag_logf("[voice] audio-server watch ended: {}", outcome.error());
  (void)sender.send(WatchEnded{});
}

void start_audio_server_watch(VoiceAudio& audio, const WatchThreadStarter& start) {
  auto sender = audio.device_events->sender();
  // Until the handler has opened the channel there is nobody to tell, so no watch starts.
  if (!sender) return;
  // Without a server socket there is no server to watch.
  if (!pcmlink::find_server_socket(audio.environment)) return;
  // The stop descriptor is the record's, which joins this thread before it closes it.
  ensure_audio_watch_thread(audio, start,
                            [sender = std::move(*sender), env = audio.environment, running = audio.audio_watch_running,
                             stop = audio.audio_watch_stop.get()] {
                              audio_watch_thread_main(sender, env, running, pcmlink::kWatchStepLimit, stop);
                            });
}

BatchWindowClock steady_batch_window_clock() {
  return BatchWindowClock{.now = std::chrono::steady_clock::now, .wait_until = wait_on_steady_timer};
}

// Folds a batch into flags and lists, so repeated events cost one reaction. ServerChanged followed
// by two input losses of generation 7 gives changed = true and mic_failed = {7}.
DeviceBatch summarize_device_batch(std::span<const VoiceDeviceEvent> events) {
  DeviceBatch batch;
  for (const auto& event : events) {
    if (std::holds_alternative<ServerChanged>(event)) {
      batch.changed = true;
    } else if (std::holds_alternative<WatchEnded>(event)) {
      // A watch that failed may have missed changes, so its end counts as a change as well.
      batch.changed = true;
      batch.watch_ended = true;
    } else {
      const auto& lost = std::get<StreamLost>(event);
      // A direction other than input is taken as the speaker's.
      keep_once(lost.direction == kDirectionInput ? batch.mic_failed : batch.speaker_failed, lost.generation);
    }
  }
  return batch;
}

// A direction that the call does not use is not resolved, but the default output is still reported
// for the sound-effect check.
AudioDeviceResolution resolve_device_choices(VoiceAudio& audio, bool mic_in_use, bool speaker_in_use,
                                             const std::optional<std::string>& requested_mic,
                                             const std::optional<std::string>& requested_speaker) {
  return resolve_audio_devices_blocking(audio, AudioDeviceRequest{.input_name = requested_mic,
                                                                  .want_input = mic_in_use,
                                                                  .output_name = requested_speaker,
                                                                  .want_output = speaker_in_use});
}

// The order matters: the host is reset before devices are resolved, and resolving comes before the
// sound-effect check and the switches, which use its result. References to state and deps are held
// across suspensions, so the caller must keep both alive until this completes.
asio::awaitable<void> process_device_batch(std::shared_ptr<VoiceAudio> audio, DeviceBatch batch,
                                           DeviceHandlerState& state, DeviceChangeDeps& deps) {
  asio::thread_pool& pool = *deps.blocking_pool;
  if (batch.watch_ended) {
    // The server went away: the cached host's connection is dead, and a restarted server must
    // be connected afresh before anything below resolves a device.
    auto reset = core::on_blocking_pool(pool, [audio] {
      // An exception while dropping the host is swallowed so that the rest of the batch still
      // runs.
      try {
        forget_audio_host(*audio);
      } catch (const std::exception&) {
      }
    });
    co_await std::move(reset);
  }
  auto reading = deps.call.read();
  // This is a copy, so the call's lock is not held during the slow steps below.
  const CallDevicesSnapshot call = co_await std::move(reading);
  // A batch made up of stream losses alone does not announce a device change.
  if (batch.changed && call.event_sink) (void)(*call.event_sink)(VoiceEvent{AudioDevicesChanged{}});

  // Capturing call by reference works because this coroutine waits for the pool task before going
  // on.
  auto resolving = core::on_blocking_pool(pool, [audio, &call]() -> std::optional<AudioDeviceResolution> {
    try {
      return resolve_device_choices(*audio, call.mic.has_value(), call.speaker.has_value(), call.requested_mic,
                                    call.requested_speaker);
    } catch (const std::exception& e) {
      core::diag_logf("[voice] resolving the devices after a change failed: {}", e.what());
      return std::nullopt;
    }
  });
  const std::optional<AudioDeviceResolution> resolved = co_await std::move(resolving);
  // Without a resolution there is nothing to compare with, so streams and the recorded default
  // output stay as they are.
  if (!resolved) co_return;

  // Runs even when no call uses a device, since the sound-effect output is kept apart from the
  // call's streams.
  auto sfx = core::on_blocking_pool(pool, [&state, slot = deps.sfx_slot, output = resolved->default_output] {
    forget_sfx_output_if_moved(state, slot, output);
  });
  co_await std::move(sfx);

  if (call.mic && should_reopen_device(*call.mic, resolved->input, batch.mic_failed, state.last_mic_reopen, "mic",
                                       deps.clock)) {
    // switch_mic takes a plain string, so an unset choice is sent as "default"; the speaker switch
    // below takes the optional itself.
    auto switching = deps.call.switch_mic(call.requested_mic.value_or("default"));
    const SwitchResult switched = co_await std::move(switching);
    // A failed mic switch is logged and the speaker still gets its turn.
    if (!switched) core::diag_logf("[voice] mic reopen after a device change failed: {}", switched.error().display());
  }
  if (call.speaker && should_reopen_device(*call.speaker, resolved->output, batch.speaker_failed,
                                           state.last_speaker_reopen, "speaker", deps.clock)) {
    auto switching = deps.call.switch_speaker(call.requested_speaker);
    const SwitchResult switched = co_await std::move(switching);
    if (!switched) {
      core::diag_logf("[voice] speaker reopen after a device change failed: {}", switched.error().display());
    }
  }
}

// Holds the VoiceAudio weakly while waiting and locks it for the processing of a batch, so an idle
// handler does not keep the record alive. It ends when the channel closes or when the record is
// found gone.
asio::awaitable<void> device_change_handler(std::weak_ptr<VoiceAudio> audio_ref,
                                            core::UnboundedReceiver<VoiceDeviceEvent> receiver,
                                            DeviceChangeDeps deps) {
  auto executor = co_await asio::this_coro::executor;
  auto arrivals = std::make_shared<ArrivalChannel>(executor, kArrivalCapacity);
  // The forwarder runs as a separate coroutine and shares ownership of the queue, so either side
  // may finish first.
  asio::co_spawn(executor, forward_arrivals(std::move(receiver), arrivals), asio::detached);
  DeviceHandlerState state;
  for (;;) {
    auto [error, first] = co_await arrivals->async_receive(asio::as_tuple(asio::use_awaitable));
    if (error) break;
    std::vector<VoiceDeviceEvent> events{std::move(first)};
    // The window starts with the first event, so an idle handler runs no timer.
    auto collecting = collect_window(*arrivals, events, deps.window_clock, deps.window_clock.now() + kDeviceBatchWindow);
    co_await std::move(collecting);
    auto audio = audio_ref.lock();
    if (!audio) break;
    auto processing = process_device_batch(audio, summarize_device_batch(events), state, deps);
    co_await std::move(processing);
    if (deps.batch_done) deps.batch_done();
  }
  // Makes the forwarder's next send fail, which ends its loop too.
  arrivals->close();
}

bool start_device_change_handler_on(asio::any_io_executor executor, const std::shared_ptr<VoiceAudio>& audio,
                                    DeviceChangeDeps deps) {
  auto receiver = audio->device_events->open();
  // The receiver is handed out once, so a false return means that a handler was already started or
  // the channel was opened elsewhere.
  if (!receiver) return false;
  asio::co_spawn(executor, device_change_handler(audio, std::move(*receiver), std::move(deps)),
                 [](std::exception_ptr failure) { core::log_task_failure(failure); });
  return true;
}

// Builds the read and switch functions that the handler uses on a call. They share ownership of
// the record but hold the audio weakly, so keeping them does not extend the life of the
// VoiceAudio.
DeviceCallAccess call_record_access(std::shared_ptr<DeviceCallRecord> record, std::weak_ptr<VoiceAudio> audio,
                                    asio::thread_pool* blocking_pool,
                                    std::function<asio::awaitable<SwitchResult>(std::string)> switch_mic) {
  DeviceCallAccess access;
  access.read = [record]() -> asio::awaitable<CallDevicesSnapshot> {
    auto guard = co_await record->call.lock.lock();
    CallDevicesSnapshot copy{.event_sink = record->event_sink, .mic = record->mic, .requested_mic = record->requested_mic};
    SpeakerSlot& slot = *record->call.speaker;
    // Taken after the call's lock and held to the return; no co_await may come between, as this is
    // a plain mutex.
    std::lock_guard slot_guard(slot.mutex);
    // The speaker counts as in use only while it has an output, but the requested device is copied
    // either way.
    if (slot.output) copy.speaker = DeviceInUse{slot.opened_device_name, slot.generation};
    copy.requested_speaker = slot.requested_device;
    co_return copy;
  };
  access.switch_speaker = [record, audio, blocking_pool](
                              std::optional<std::string> requested) -> asio::awaitable<SwitchResult> {
    // The strong reference is kept in the coroutine, so the audio record lasts until the switch
    // has finished.
    auto held = audio.lock();
    if (!held) co_return std::unexpected(core::CoreError::message("not in a voice channel"));
    auto switching = switch_speaker_output(record->call, SpeakerSwitchDeps{held, blocking_pool, {}}, std::move(requested), true);
    co_return co_await std::move(switching);
  };
  access.switch_mic = std::move(switch_mic);
  return access;
}

}  // namespace venlox::engine::voice
