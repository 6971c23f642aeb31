// The three branches of a join that run at once: the room connection with the call's session
// task, the microphone with its processor and the speaker, and the frame key of the
// conversation's group. What a branch builds after the join stopped waiting is given back.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_session_task.hpp"
#include "venlox/engine/voice/capture/rnnoise_denoiser.hpp"
#include "venlox/engine/voice/devices/voice_audio.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"
#include "features/voice/call/join_steps.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Receives what the branches built when the join had already given up on them. Any part may be
// absent, because each branch can fail by itself. The speaker and the key are left alone here.
void release_branches(std::shared_ptr<core::AppState> state, JoinBranches late) {
  // The session task goes first, so that it is not at work republishing in a room that is being
  // closed.
  if (late.room.session_task) late.room.session_task->task.abort();
  if (late.room.room) close_room_detached(state, *late.room.room);
  if (late.devices.mic) {
    auto stream = std::make_shared<pcmlink::AudioStream>(std::move(late.devices.mic->mic.stream));
    auto& pool = state->runtime().blocking_pool();
    asio::post(pool, [stream]() mutable { stream.reset(); });
  }
}

asio::awaitable<RoomBranch> room_branch(std::shared_ptr<core::AppState> state, std::string url, std::string token,
                                        std::shared_ptr<livekit::KeyProvider> provider,
                                        std::shared_ptr<VoiceCallInfo> info, Clock::time_point start, VoiceClock clock) {
  RoomBranch out;
  auto executor = co_await asio::this_coro::executor;
  // token can be moved, but url cannot: voice_room_options reads it in the same argument list, and
  // the order in which arguments are evaluated is not fixed.
  auto connect_call = livekit::Room::connect(executor, url, std::move(token), voice_room_options(state, url, provider));
  out.room = co_await std::move(connect_call);
  // A failed connection travels inside the result and does not throw. An exception would make the
  // && in all_branches cancel the other branches, whereas this way they run to their end.
  if (!out.room) co_return out;
  out.connect_ms = whole_ms(start, clock.now());
  auto room = *out.room;
  // Started only once there is a room, and on the state's executor, so the task goes on after this
  // branch has returned.
  auto task = realtime::spawn_abortable(state->executor(), [state, room, info] {
    return voice_reconnect_republish(state, room, info);
  });
  // The handle must be passed on before the next line moves the task away.
  state->keep(task.handle);
  out.session_task = SessionTask{std::move(task)};
  co_return out;
}

asio::awaitable<std::expected<OpenedMic, core::CoreError>> open_mic_on_pool(std::shared_ptr<core::AppState> state,
                                                                             std::optional<std::string> device) {
  auto audio = voice_audio(state->process());
  // Carried in an optional: a task's result must have an empty state to start from.
  auto open_call = core::on_blocking_pool(state->runtime().blocking_pool(), [audio, device] {
    return std::optional(open_voice_mic(*audio, device));
  });
  auto opened = co_await std::move(open_call);
  // The outer optional is filled whenever the pool function has returned, so it can be unwrapped
  // unchecked. Whether the microphone opened is told by the inner expected.
  co_return std::move(*opened);
}

asio::awaitable<DeviceBranch> device_branch(std::shared_ptr<core::AppState> state, VoiceJoinArgs args,
                                            std::shared_ptr<VoiceCallInfo> info, Clock::time_point start,
                                            VoiceClock clock) {
  DeviceBranch out;
  using MicResult = std::expected<OpenedMic, core::CoreError>;
  // The microphone has a time limit of its own, counted from here and not from the start of the
  // join. With nullptr in place of the cancel flag, cancelling the join does not end this step.
  auto open_step = bounded_step<MicResult>(
      clock, nullptr, clock.now() + kMicOpenLimit,
      [state, device = args.input_device] { return open_mic_on_pool(state, device); },
      [state](MicResult late) {
        // A late failure has opened nothing, so there is nothing to give back.
        if (!late) return;
        auto stream = std::make_shared<pcmlink::AudioStream>(std::move(late->mic.stream));
        asio::post(state->runtime().blocking_pool(), [stream]() mutable { stream.reset(); });
      });
  auto opened = co_await std::move(open_step);
  // The timeout has to be ruled out before opened.value is read. Neither a timeout nor an error
  // fails the branch: out.mic stays empty, mic_ms stays 0 and the call goes on without a
  // microphone.
  if (opened.end == StepEnd::TimedOut) {
    core::diag_logf("[voice] mic did not open within {}s — joining listen-only", kMicOpenLimit.count());
  } else if (!*opened.value) {
    core::diag_logf("[voice] mic unavailable — joining listen-only: {}", opened.value->error().display());
  } else {
    out.mic = std::move(**opened.value);
    out.mic_ms = whole_ms(start, clock.now());
  }
  // A listen-only call has no processor; one that cannot be made leaves the call without it.
  if (out.mic) {
    auto built = build_voice_apm(args.audio_processing);
    if (built) out.apm = std::move(*built);
    else core::diag_logf("[voice] APM disabled: {}", built.error());
  }
  auto slot = voice_session_slot(*state);
  std::shared_ptr<DenoiserSlot> denoiser;
  {
    // The session lock covers only fetching the denoiser slot and setting the mixer's processor.
    // It is released before the denoiser's mutex is taken, so the two are not held together.
    auto guard = co_await slot->lock.lock();
    denoiser = slot->session.rnnoise_slot;
    // Called with nullptr as well, so that the mixer does not keep the processor of an earlier
    // call.
    set_mixer_apm(*voice_playback(state->process())->mixer, out.apm ? out.apm->processor : nullptr);
  }
  {
    // A plain mutex that blocks its thread, so nothing may be awaited inside this block.
    std::lock_guard guard(denoiser->mutex);
    if (out.mic && args.audio_processing.click_suppression) {
      core::diag_logf("[voice/rnnoise] engaged @ {} Hz", kCallRate);
      // Each join gets a new denoiser, which carries no state over from an earlier call.
      denoiser->denoiser = new_rnnoise_denoiser();
    } else {
      // The slot belongs to the session and can still hold an earlier denoiser, so it is emptied
      // when this call has no microphone or click suppression is off.
      denoiser->denoiser.reset();
    }
  }
  // Opened last, when the mixer already has this call's processor or none.
  auto speaker_call = core::on_blocking_pool(state->runtime().blocking_pool(), [state, device = args.output_device] {
    return std::optional(open_voice_playback(state->process(), device));
  });
  auto opened_speaker = co_await std::move(speaker_call);
  auto& speaker = *opened_speaker;
  // A speaker that does not open is logged and shows as speaker_ok being false; the join itself
  // goes on.
  if (!speaker) core::diag_logf("[voice] playback init failed (speaker disabled this session): {}", speaker.error().display());
  out.speaker_ok = speaker.has_value();
  // Raised whether or not the speaker opened, so that nothing waiting for playback is held up by a
  // failure.
  info->playback_ready->raise();
  co_return out;
}

asio::awaitable<KeyBranch> key_branch(std::shared_ptr<core::AppState> state, VoiceJoinArgs args, Clock::time_point start,
                                      VoiceClock clock) {
  KeyBranch out;
  auto key_call = voice_key_step(state, args.channel_id, args.user_id, args.counterparty_user_id, args.group_id);
  // A key that cannot be had is stored as the error in out.key, and the caller of the join has to
  // look at it there.
  out.key = co_await std::move(key_call);
  out.key_ms = whole_ms(start, clock.now());
  co_return out;
}

asio::awaitable<JoinBranches> all_branches(std::shared_ptr<core::AppState> state, VoiceJoinArgs args, std::string url,
                                           std::string token, std::shared_ptr<livekit::KeyProvider> provider,
                                           std::shared_ptr<VoiceCallInfo> info, VoiceClock clock) {
  using namespace asio::experimental::awaitable_operators;
  // All three branches measure from this one moment, so their times overlap and must not be added:
  // 300 ms for the room, 200 for the microphone and 120 for the key make a join of about 300 ms.
  const auto start = clock.now();
  // Each branch works on the task threads; the join waits on a strand (see await_join).
  const auto executor = co_await asio::this_coro::executor;
  auto room = core::await_beside(executor, room_branch(state, url, std::move(token), provider, info, start, clock));
  auto devices = core::await_beside(executor, device_branch(state, args, info, start, clock));
  auto key = core::await_beside(executor, key_branch(state, args, start, clock));
  // Finishes when all three have ended, with a tuple in the order of the operands. The std::get
  // indexes below depend on that order.
  auto branches = std::move(room) && std::move(devices) && std::move(key);
  auto branches_joined = core::await_join(std::move(branches));
  auto all = co_await std::move(branches_joined);
  co_return JoinBranches{std::move(std::get<0>(all)), std::move(std::get<1>(all)), std::move(std::get<2>(all))};
}

}  // namespace

asio::awaitable<core::CoreResult<JoinBranches>> run_join_branches(std::shared_ptr<core::AppState> state,
                                                                  const VoiceJoinArgs& args, const JoinToken& token,
                                                                  std::shared_ptr<livekit::KeyProvider> provider,
                                                                  std::shared_ptr<VoiceCallInfo> info,
                                                                  const JoinControl& control) {
  core::diag_logf("[voice] {}: connect ‖ mic+speaker ‖ MLS key, all at once", args.channel_id);
  // The body captures copies because the branches can still be running after this function has
  // returned, when the references args, token and control may no longer be valid.
  auto concurrent = join_step<JoinBranches>(
      control,
      [state, args, url = token.url, jwt = token.token, provider, info, clock = control.clock] {
        return all_branches(state, args, url, jwt, provider, info, clock);
      },
      [state](JoinBranches late) { release_branches(state, std::move(late)); });
  auto branches = co_await std::move(concurrent);
  // Done says only that every branch ended in time. The room, the microphone and the key can each
  // still have failed, which the caller finds in their own results.
  if (branches.end == StepEnd::Done) co_return std::move(*branches.value);
  // The device branch may not have reached its own raise when the join is cancelled or runs out of
  // time, so waiters on playback are released here.
  info->playback_ready->raise();
  co_return std::unexpected(join_interrupted(branches.end, "connect"));
}

}  // namespace venlox::engine::voice
