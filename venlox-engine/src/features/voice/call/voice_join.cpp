/*
 * Joins a voice channel, from the first check to a call installed in the session record.
 * join_voice_channel claims the session's joining flag under the session lock, then runs join_body
 * without that lock, bounded by one deadline and one cancel flag. The body gets a token, runs the
 * room, device and key branches, publishes the microphone, reads the roster and hands everything
 * to install_call. Until that install the pieces belong to a JoinBuild local to the join, and a
 * failure after the branches passes it to give_back_join, which releases them before the error is
 * returned.
 */
#include "venlox/engine/voice/call/voice_join.hpp"

#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/realtime/livekit_connector.hpp"
#include "venlox/engine/realtime/participant_names.hpp"
#include "venlox/engine/voice/call/voice_controls.hpp"
#include "venlox/engine/voice/call/voice_join_errors.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_participants.hpp"
#include "venlox/engine/voice/call/voice_roster.hpp"
#include "venlox/engine/voice/call/voice_steps.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"
#include "venlox/livekit/signal_url.hpp"
#include "features/voice/call/join_steps.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using core::VoiceJoinCode;
using Clock = std::chrono::steady_clock;

namespace {

// The microphone's audio source as the capture thread feeds it.
class SourceFrameSink final : public VoiceFrameSink {
 public:
  explicit SourceFrameSink(std::shared_ptr<livekit::LocalAudioSource> source) : source_(std::move(source)) {}
  // A refused frame is reported as a value, so the capture side decides what to do with it.
  FramePush push_frame(std::span<const std::int16_t, kCallFrame> frame) override {
    if (source_->push(frame)) return FrameSent{};
    return FrameFailed{"the audio source refused the frame"};
  }

 private:
  // Shared ownership keeps the source alive for as long as the sink is held, even after the
  // session drops its own reference.
  std::shared_ptr<livekit::LocalAudioSource> source_;
};

// Undoes what a failed join built.
asio::awaitable<void> join_cleanup(std::shared_ptr<core::AppState> state, JoinBuild build) {
  // The capture goes first because its thread shares the session's denoiser slot, which is cleared
  // further down.
  build.capture.reset();
  if (build.session_task) build.session_task->task.abort();
  auto slot = voice_session_slot(*state);
  {
    // This guard must end before teardown_voice_session is called, since the teardown takes the
    // same lock itself.
    auto guard = co_await slot->lock.lock();
    std::lock_guard denoiser(slot->session.rnnoise_slot->mutex);
    slot->session.rnnoise_slot->denoiser.reset();
  }
  if (build.room) {
    // Passing the room as a filter limits the teardown to a session that holds this very room. A
    // join that failed before record_call never stored it, so the session is left alone and only
    // close_room_detached acts on the room. The session task was already aborted above, hence
    // false.
    auto teardown_call = teardown_voice_session(state, build.room, false);
    co_await std::move(teardown_call);
    close_room_detached(state, build.room);
  }
  if (build.mic) {
    // Closing an input device can wait on its worker thread, so the microphone is dropped on the
    // blocking pool and not on the runtime.
    auto drop_call = core::on_blocking_pool(state->runtime().blocking_pool(),
                                            [mic = std::make_shared<OpenedMic>(std::move(*build.mic))]() mutable {
                                              mic.reset();
                                            });
    co_await std::move(drop_call);
  }
}

std::uint64_t wall_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 counts as 0; cast to unsigned, -1 ms would otherwise become
  // 18446744073709551615.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// What the steps of one join share.
struct JoinContext {
  // identity, provider and info start empty and are filled by join_body in that order, each before
  // the first step that reads it. provider and info are shared with the branches, and provider
  // ends up in the session's e2ee record.
  std::shared_ptr<core::AppState> state;
  VoiceJoinArgs args;
  JoinControl control;
  std::string identity;
  JoinTimings timings;
  std::shared_ptr<livekit::KeyProvider> provider;
  std::shared_ptr<VoiceCallInfo> info;
};

using Roster = std::vector<ParticipantEntry>;

asio::awaitable<std::string> local_voice_identity(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto device_call = state->ds().device_id.get();
  const std::optional<std::string> device_id = co_await std::move(device_call);
  co_return voice_identity(user_id, device_id);
}

asio::awaitable<void> reset_gate_for_join(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  reset_voice_gate(slot->session);
}

std::shared_ptr<VoiceCallInfo> call_info_for(const VoiceJoinArgs& args, const std::string& identity) {
  auto info = std::make_shared<VoiceCallInfo>();
  info->channel_id = args.channel_id;
  info->user_id = args.user_id;
  info->identity = identity;
  info->display_name = args.display_name;
  info->realtime_room = args.group_id.value_or("");
  return info;
}

// What the branches built, now the join's to install or to give back; their timings noted.
JoinBuild take_build(JoinBranches& done, JoinTimings& timings) {
  JoinBuild build;
  // The room pointer is copied, not moved, because room_and_key_ready still reads done.room.room
  // to tell success from failure. When the connection failed, build.room stays null but the
  // microphone and the session task are still taken over, so the cleanup can release them.
  if (done.room.room) build.room = *done.room.room;
  build.session_task = std::move(done.room.session_task);
  build.mic = std::move(done.devices.mic);
  build.apm = std::move(done.devices.apm);
  timings.room_connect_ms = done.room.connect_ms;
  timings.mic_init_ms = done.devices.mic_ms;
  timings.e2ee_ms = done.key.key_ms;
  return build;
}

// The room connected and the frame key armed in the call's key ring.
core::CoreResult<void> room_and_key_ready(const JoinContext& join, JoinBranches& done, const JoinBuild& build) {
  const std::string& channel = join.args.channel_id;
  // If both the room and the key failed, the room's error is the one reported.
  if (!done.room.room)
    return std::unexpected(core::CoreError::voice_join(voice_join_error_from_room(done.room.room.error())));
  if (build.mic) core::diag_logf("[voice] connected to room {}, mic at {} Hz", channel, build.mic->mic.sample_rate);
  else core::diag_logf("[voice] connected to room {}, listen-only (no mic)", channel);
  if (!done.key.key)
    return std::unexpected(core::CoreError::voice_join(voice_join_error_from_core(std::move(done.key.key.error()))));
  const CallKey& key = *done.key.key;
  // The key has to be in the ring before start_microphone runs, as the senders are then pointed at
  // this slot.
  if (!arm_voice_key(*join.provider, key.key.key.view(), key.key.slot))
    return std::unexpected(join_failure(VoiceJoinCode::Internal, "voice key install rejected"));
  core::diag_logf("[voice] e2ee armed for {} (mls_group={}, epoch={}, ring slot={})", channel, key.conversation_id,
                  key.key.epoch, key.key.slot);
  return {};
}

// The microphone's track published, its senders on the key's ring slot.
asio::awaitable<core::CoreResult<void>> publish_microphone(JoinContext& join, JoinBuild& build, const CallKey& key) {
  // The source is created before publishing and kept in the build, because start_mic_processing
  // later wraps the same source in the sink that the thread feeds.
  build.source = livekit::LocalAudioSource::create();
  core::diag_logf("[voice] publishing track…");
  const auto asked = join.control.clock.now();
  using Published = std::expected<livekit::LocalTrackPublication, livekit::LivekitError>;
  // The closure holds its own references to the room and the source, so the step does not depend
  // on the build staying in place.
  auto publish = join_step<Published>(join.control, [room = build.room, source = build.source] {
    return room->publish_audio(source, voice_publish_options());
  });
  auto published = co_await std::move(publish);
  // published.value may be read only once the step is Done. There are two layers of failure: the
  // step being cut short, and a finished step whose result is itself an error.
  if (published.end != StepEnd::Done) co_return std::unexpected(join_interrupted(published.end, "publish"));
  if (!*published.value)
    co_return std::unexpected(
        join_failure(VoiceJoinCode::PublishFailed, fmt::format("publish track: {}", published.value->error().text)));
  build.track = **published.value;
  join.timings.first_publish_ms = whole_ms(asked, join.control.clock.now());
  // Runs after the publish because the track's sender must exist before its cryptor can be set to
  // the key's slot.
  const std::size_t count = set_sender_key_index(*build.room, key.key.slot);
  core::diag_logf("[voice] track published ({} sender cryptor(s) on ring slot {})", count, key.key.slot);
  co_return core::CoreResult<void>{};
}

// The microphone's processing thread, feeding the published track.
asio::awaitable<core::CoreResult<void>> start_mic_processing(const JoinContext& join, JoinBuild& build) {
  auto slot = voice_session_slot(*join.state);
  MicDspConfig config{.identity = join.identity,
                      .ring = build.mic->mic.samples,
                      .device_rate = build.mic->mic.sample_rate,
                      .audio_source = audio_source_sink(build.source),
                      .processor = build.apm ? build.apm->processor : nullptr};
  {
    // The session's settings are copied under the lock and the thread is spawned after it is
    // released. The mute state is thus a snapshot; install_call applies the current gate once
    // more, covering a change made in between.
    auto guard = co_await slot->lock.lock();
    config.muted = slot->session.mic_gate_closed;
    config.band_levels = slot->session.band_levels;
    config.event_sink = slot->session.event_sink;
    config.denoiser = slot->session.rnnoise_slot;
  }
  auto thread = spawn_mic_dsp_thread(std::move(config));
  if (!thread)
    co_return std::unexpected(
        join_failure(VoiceJoinCode::Internal, fmt::format("mic DSP thread: {}", thread.error().display())));
  build.capture = std::move(*thread);
  co_return core::CoreResult<void>{};
}

// The microphone published and processed; nothing for a listen-only call.
asio::awaitable<core::CoreResult<void>> start_microphone(JoinContext& join, JoinBuild& build, const CallKey& key) {
  // Leaving here with success is what makes a call listen-only: source, track and capture stay
  // empty in the build. The two steps below may therefore use build.mic without testing it.
  if (!build.mic) co_return core::CoreResult<void>{};
  // Publishing comes first since it creates build.source, which the processing thread needs.
  auto publish_call = publish_microphone(join, build, key);
  auto published = co_await std::move(publish_call);
  if (!published) co_return published;
  auto processing_call = start_mic_processing(join, build);
  co_return co_await std::move(processing_call);
}

// Who is in the room already: announced to the call's roster and their names recorded.
asio::awaitable<core::CoreResult<Roster>> read_call_roster(JoinContext& join, std::shared_ptr<livekit::Room> room) {
  const auto asked = join.control.clock.now();
  auto roster_step =
      join_step<Roster>(join.control, [state = join.state, room] { return room_participant_list(state, room); });
  auto roster = co_await std::move(roster_step);
  // An interrupted step returns before any identity is marked as announced or any name is
  // recorded.
  if (roster.end != StepEnd::Done) co_return std::unexpected(join_interrupted(roster.end, "roster"));
  join.timings.roster_ms = whole_ms(asked, join.control.clock.now());
  {
    // The announced set belongs to the call info that the join branches were also given, so it is
    // changed only under its own lock.
    std::lock_guard guard(*join.info->announced_lock);
    for (const auto& entry : *roster.value) join.info->announced->insert(entry.identity);
  }
  for (const auto& entry : *roster.value) realtime::record_participant_name(*join.state, entry.identity, entry.name);
  co_return std::move(*roster.value);
}

void log_join_timings(const JoinTimings& timings) {
  core::diag_logf("[voice/timings] channel={} jwt={}ms e2ee={}ms connect={}ms mic={}ms publish={}ms roster={}ms total={}ms",
                  timings.channel_id, timings.jwt_mint_ms, timings.e2ee_ms, timings.room_connect_ms, timings.mic_init_ms,
                  timings.first_publish_ms, timings.roster_ms, timings.total_join_ms);
}

// The built call moved into the session record (the caller holds the lock).
void record_call(VoiceSession& session, const JoinContext& join, JoinBuild& build, const CallKey& key) {
  // Whatever the session still ran is stopped before its room, source and stream are replaced
  // below.
  if (session.session_task) session.session_task->task.abort();
  session.mic_capture.reset();
  session.room = build.room;
  session.mic_track = build.track;
  session.mic_source = build.source;
  if (build.mic) {
    // Ownership of the stream passes to the session here, so the build no longer has a usable
    // microphone to give back.
    session.mic_stream = std::make_shared<pcmlink::AudioStream>(std::move(build.mic->mic.stream));
    // The label is set only when a device was asked for and another one opened: asking for A and
    // getting B stores B, while getting A, or asking for none, stores nothing.
    session.input_fallback_label =
        join.args.input_device && build.mic->device_id != join.args.input_device ? build.mic->device_id : std::nullopt;
    session.input_generation = build.mic->generation;
    session.input_opened_device = build.mic->device_id;
  }
  session.mic_capture = std::move(build.capture);
  session.session_task = std::move(build.session_task);
  session.input_device = join.args.input_device;
  session.apm = std::move(build.apm);
  session.e2ee = FrameEncryption{join.provider};
  session.mls_group_id = key.conversation_id;
  session.mls_epoch = key.key.epoch;
  session.key_slot = key.key.slot;
  // The timings have a lock of their own, taken after the session lock here and in
  // last_join_timings; keep that order in both places.
  std::lock_guard timings_guard(*session.timings_lock);
  *session.last_join_timings = join.timings;
}

// The interface hears who is there and whether this device's microphone and speaker work.
void announce_call(const VoiceSession& session, const JoinContext& join, const Roster& roster, bool mic_available,
                   bool speaker_ok) {
  // Without an event sink there is nobody to tell, so the roster is not even logged. With one, the
  // participants come first, then the microphone's state whether good or bad, and the speaker only
  // when it failed.
  if (!session.event_sink) return;
  for (const auto& entry : roster) {
    core::diag_logf("[voice] existing participant: {} muted={}", entry.identity, entry.is_muted);
    emit_locked(session, joined_event(entry));
  }
  emit_locked(session, MicAvailability{join.identity, mic_available});
  if (!speaker_ok) emit_locked(session, SpeakerAvailability{join.identity, false});
}

// The whole call installed in one step under the session lock, unless the join was cancelled
// or the room closed meanwhile.
asio::awaitable<core::CoreResult<void>> install_call(const JoinContext& join, JoinBuild& build, const CallKey& key,
                                                     const Roster& roster, bool speaker_ok) {
  auto slot = voice_session_slot(*join.state);
  auto guard = co_await slot->lock.lock();
  // leave_voice_channel raises the cancel flag under this same lock. A leave that comes earlier is
  // seen here, and one that comes later finds the call installed and tears it down. Both checks
  // must stay ahead of record_call: it moves parts out of the build, and no failure is returned
  // after it.
  if (join.control.cancel->set.load()) co_return std::unexpected(join_failure(VoiceJoinCode::Cancelled));
  if (build.session_task->finished())
    co_return std::unexpected(join_failure(VoiceJoinCode::LivekitUnreachable, "room closed during join"));
  const bool mic_available = build.mic.has_value();
  record_call(slot->session, join, build, key);
  apply_current_gate(*join.state, slot->session);
  announce_call(slot->session, join, roster, mic_available, speaker_ok);
  co_return core::CoreResult<void>{};
}

asio::awaitable<core::CoreResult<void>> join_body(std::shared_ptr<core::AppState> state, VoiceJoinArgs args,
                                                  JoinControl control) {
  // Read before control is moved into the context. Durations come from this clock, while
  // join_started_at_ms is wall time.
  const auto started = control.clock.now();
  JoinContext join{.state = state, .args = std::move(args), .control = std::move(control)};
  join.timings = JoinTimings{.channel_id = join.args.channel_id, .join_started_at_ms = wall_ms_now()};
  auto identity_call = local_voice_identity(state, join.args.user_id);
  // The identity is needed first, because the token is requested for it.
  join.identity = co_await std::move(identity_call);

  auto token_call = obtain_join_token(state, join.args, join.control, join.identity);
  auto token = co_await std::move(token_call);
  if (!token) co_return std::unexpected(std::move(token.error()));
  join.timings.jwt_mint_ms = token->mint_ms;
  auto reset_call = reset_gate_for_join(state);
  // The gate is reset only once a token was obtained, so a join refused at that stage leaves it as
  // it was.
  co_await std::move(reset_call);
  auto provider = create_voice_key_provider();
  if (!provider) co_return std::unexpected(join_failure(VoiceJoinCode::Internal, provider.error()));
  join.provider = *provider;
  join.info = call_info_for(join.args, join.identity);

  auto branches_call = run_join_branches(state, join.args, *token, join.provider, join.info, join.control);
  auto branches = co_await std::move(branches_call);
  // No build has been received at this point, so the error is returned without a call to
  // give_back_join.
  if (!branches) co_return std::unexpected(std::move(branches.error()));
  // From here a failure gives back what was built.
  JoinBuild build = take_build(*branches, join.timings);
  if (auto ready = room_and_key_ready(join, *branches, build); !ready) {
    auto failing = give_back_join(state, std::move(build), std::move(ready.error()));
    co_return std::unexpected(co_await std::move(failing));
  }
  // A reference into branches, which lives as long as this coroutine. take_build leaves the key
  // part in place, and room_and_key_ready has just checked that the key is there.
  const CallKey& key = *branches->key.key;
  auto mic_call = start_microphone(join, build, key);
  if (auto mic = co_await std::move(mic_call); !mic) {
    auto failing = give_back_join(state, std::move(build), std::move(mic.error()));
    co_return std::unexpected(co_await std::move(failing));
  }
  auto roster_call = read_call_roster(join, build.room);
  auto roster = co_await std::move(roster_call);
  if (!roster) {
    auto failing = give_back_join(state, std::move(build), std::move(roster.error()));
    co_return std::unexpected(co_await std::move(failing));
  }
  join.timings.total_join_ms = whole_ms(started, join.control.clock.now());
  // Logged ahead of the install, so a join cancelled at the last moment still leaves its timings
  // in the log, though not in the session.
  log_join_timings(join.timings);

  auto install = install_call(join, build, key, *roster, branches->devices.speaker_ok);
  if (auto installed = co_await std::move(install); !installed) {
    auto failing = give_back_join(state, std::move(build), std::move(installed.error()));
    co_return std::unexpected(co_await std::move(failing));
  }
  // Started only for an installed call and not awaited, so slow lookups do not hold up the join.
  // The roster can be moved now that the install is done reading it.
  spawn_avatar_lookup(state, std::move(*roster), service_directory_lookup(state));
  co_return core::CoreResult<void>{};
}

}  // namespace

core::CoreError join_failure(VoiceJoinCode code, std::string detail) {
  return core::CoreError::voice_join(join_error(code, std::move(detail)));
}

core::CoreError join_interrupted(StepEnd end, const char* phase) {
  // Anything other than Cancelled is reported as a Deadline with the phase as its detail, so call
  // this only for a step that did not end as Done.
  if (end == StepEnd::Cancelled) return join_failure(VoiceJoinCode::Cancelled);
  return join_failure(VoiceJoinCode::Deadline, phase);
}

// Takes the build by value, so the caller's copy is spent afterwards. The error comes back
// unchanged, and only once the cleanup has been awaited.
asio::awaitable<core::CoreError> give_back_join(std::shared_ptr<core::AppState> state, JoinBuild build,
                                                core::CoreError error) {
  auto cleanup = join_cleanup(std::move(state), std::move(build));
  co_await std::move(cleanup);
  co_return error;
}

std::shared_ptr<VoiceFrameSink> audio_source_sink(std::shared_ptr<livekit::LocalAudioSource> source) {
  return std::make_shared<SourceFrameSink>(std::move(source));
}

livekit::RoomOptions voice_room_options(std::shared_ptr<core::AppState> state, const std::string& url,
                                        std::shared_ptr<livekit::KeyProvider> provider) {
  livekit::RoomOptions options;
  options.signal.tls_setup = realtime::room_tls_setup(std::move(state));
  // The join's own 20 s deadline bounds the connection; the room client must not give up first.
  options.signal.timeout = kJoinDeadline + std::chrono::seconds(5);
  options.loopback_only = livekit::loopback_address(url);
  options.key_provider = std::move(provider);
  options.dynacast = true;
  return options;
}

livekit::PublishOptions voice_publish_options() {
  livekit::PublishOptions options;
  options.name = "microphone";
  options.source = livekit::TrackSource::microphone;
  options.max_bitrate = 64000;
  return options;
}

asio::awaitable<core::CoreResult<void>> join_voice_channel(std::shared_ptr<core::AppState> state, VoiceJoinArgs args) {
  auto slot = voice_session_slot(*state);
  std::shared_ptr<WakeFlag> cancel;
  std::shared_ptr<std::atomic<bool>> joining;
  {
    auto guard = co_await slot->lock.lock();
    VoiceSession& session = slot->session;
    // This test precedes the exchange on purpose: returning AlreadyJoined after setting the flag
    // would leave it set, and later joins would be refused as in progress.
    if (session.room) co_return std::unexpected(join_failure(VoiceJoinCode::AlreadyJoined));
    // exchange returns the previous value, so true means another join owns the flag; it stays set
    // for that join to clear.
    if (session.joining->exchange(true)) co_return std::unexpected(join_failure(VoiceJoinCode::JoinInProgress));
    // Each join gets a fresh flag, so a cancel raised for an earlier one cannot stop it.
    cancel = std::make_shared<WakeFlag>();
    session.join_cancel = cancel;
    joining = session.joining;
  }
  // The deadline counts from here, after the wait for the session lock, and all steps of the join
  // share it.
  JoinControl control{.cancel = cancel, .deadline = slot->clock.now() + kJoinDeadline, .clock = slot->clock};
  auto body = join_body(state, std::move(args), std::move(control));
  auto outcome = co_await std::move(body);
  cancel.reset();
  // Cleared only after the body has ended, cleanup included, so a second join cannot start while a
  // failed one is still giving back its room and devices.
  joining->store(false);
  if (!outcome) {
    core::diag_logf("[voice] join failed: {}", outcome.error().display());
    co_return std::unexpected(std::move(outcome.error()));
  }
  co_return core::CoreResult<void>{};
}

asio::awaitable<std::optional<JoinTimings>> last_join_timings(std::shared_ptr<core::AppState> state) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  std::lock_guard timings_guard(*slot->session.timings_lock);
  // Returns a copy made under both locks. Joins that fail before record_call do not touch the
  // stored value, so it describes the last installed call.
  co_return *slot->session.last_join_timings;
}

}  // namespace venlox::engine::voice
