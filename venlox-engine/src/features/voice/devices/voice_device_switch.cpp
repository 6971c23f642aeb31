/*
 * Moves a running call to another microphone, or the process's speaker to another output. The
 * microphone switch opens the new device without holding the session lock, then takes the lock
 * again and checks that the session still has a microphone to replace before swapping the
 * processing thread and the stream. The speaker switch hands its work to the routine it shares
 * with reopening. A replaced microphone stream is closed on the blocking pool after the session
 * lock is released.
 */
#include "venlox/engine/voice/devices/voice_device_switch.hpp"

#include "venlox/core/diag.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/engine/voice/devices/speaker_switch.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

namespace {

core::CoreResult<void> switch_refused(const char* text) { return std::unexpected(core::CoreError::message(text)); }

// Closing a device waits for its thread and the sound server: done on the blocking pool.
asio::awaitable<void> close_switched_stream(asio::thread_pool& pool, std::shared_ptr<pcmlink::AudioStream> stream) {
  if (!stream) co_return;
  auto close_call = core::on_blocking_pool(pool, [stream = std::move(stream)]() mutable { stream.reset(); });
  co_await std::move(close_call);
}

}  // namespace

asio::awaitable<core::CoreResult<void>> switch_microphone(std::shared_ptr<core::AppState> state, std::string device_name) {
  auto slot = voice_session_slot(*state);
  auto& pool = state->runtime().blocking_pool();
  {
    auto guard = co_await slot->lock.lock();
    if (!slot->session.mic_source) {
      // No microphone is published: the choice waits for the next join, which replaces it.
      slot->session.input_device = device_name;
      co_return core::CoreResult<void>{};
    }
  }
  auto audio = voice_audio(state->process());
  const std::uint64_t generation = take_stream_generation(*audio);
  auto open_call = open_mic_on_pool(pool, audio, device_name, generation);
  auto opened = co_await std::move(open_call);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto fresh = std::make_shared<pcmlink::AudioStream>(std::move(opened->mic.stream));

  std::shared_ptr<pcmlink::AudioStream> old_stream;
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    // Checked again, since the lock was free while the device opened and the microphone may have
    // been unpublished meanwhile.
    if (!session.mic_source) {
      // Unlocked by hand, so that others can use the session while the unwanted stream closes.
      guard.unlock();
      auto close_call = close_switched_stream(pool, std::move(fresh));
      co_await std::move(close_call);
      co_return switch_refused("not in a voice channel");
    }
    {
      // Never carried over: a denoiser's history belongs to the device it listened to.
      std::lock_guard denoiser(session.rnnoise_slot->mutex);
      // A denoiser is made only when there is an audio processor with click suppression on. The
      // slot's mutex is needed because the old thread may still share the slot.
      if (session.apm && session.apm->config.click_suppression) session.rnnoise_slot->denoiser = new_rnnoise_denoiser();
      else session.rnnoise_slot->denoiser.reset();
    }
    if (!session.mic_capture) {
      guard.unlock();
      auto close_call = close_switched_stream(pool, std::move(fresh));
      co_await std::move(close_call);
      co_return switch_refused("no mic session to switch");
    }
    // The old thread stops before the new one feeds the same audio source.
    session.mic_capture.reset();
    const std::string identity = session.room ? session.room->local_participant().identity : std::string();
    MicDspConfig config{.identity = identity,
                        .ring = std::move(opened->mic.samples),
                        .device_rate = opened->mic.sample_rate,
                        .denoiser = session.rnnoise_slot,
                        .muted = session.mic_gate_closed,
                        .band_levels = session.band_levels,
                        .audio_source = audio_source_sink(session.mic_source),
                        .processor = session.apm ? session.apm->processor : nullptr,
                        .event_sink = session.event_sink};
    auto thread = spawn_mic_dsp_thread(std::move(config));
    if (!thread) {
      // Closed at once: the stream's ring reader went to the thread that did not start.
      fresh.reset();
      co_return std::unexpected(std::move(thread.error()));
    }
    session.mic_capture = std::move(*thread);
    // Only pointers are swapped under the lock; the old stream is kept aside to be closed after
    // it.
    old_stream = std::exchange(session.mic_stream, std::move(fresh));
    session.input_device = device_name;
    // Set only when the opened device is not the chosen one: choosing "usb" and getting "builtin"
    // stores "builtin", while getting "usb" or no id stores nothing.
    session.input_fallback_label =
        opened->device_id && *opened->device_id != device_name ? opened->device_id : std::nullopt;
    // Stored as a pair for the device-change handler, whose snapshot reads both under the same
    // lock.
    session.input_generation = generation;
    session.input_opened_device = opened->device_id;
  }
  core::diag_logf("[voice] microphone switched to {}", device_name);
  auto close_call = close_switched_stream(pool, std::move(old_stream));
  co_await std::move(close_call);
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> switch_voice_output(std::shared_ptr<core::AppState> state,
                                                           std::string device_name) {
  auto playback = voice_playback(state->process());
  // The slot's own lock orders two switches; whether a call runs does not matter here.
  VoiceCallState call(state->executor(), playback->speaker);
  call.call_active = true;
  SpeakerSwitchDeps deps{.audio = voice_audio(state->process()), .blocking_pool = &state->runtime().blocking_pool(),
                         .open = {}};
  // The local call state is passed by reference, so it has to live in this frame until the switch
  // has been awaited to its end.
  auto switch_call = switch_speaker_output(call, std::move(deps), std::move(device_name), false);
  auto switched = co_await std::move(switch_call);
  if (!switched) co_return std::unexpected(std::move(switched.error()));
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::voice
