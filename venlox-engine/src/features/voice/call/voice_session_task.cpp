/*
 * Runs a voice call from the moment it is joined: it handles the room's events and, when the link
 * is lost, moves the call to a new room. voice_reconnect_republish awaits voice_room_event_loop
 * until it returns a disconnect reason, then ends the session or goes through
 * reconnect_in_session, install_reconnected and roster_resync before looping on the new room.
 * After an await the call may have been left or replaced, which the task detects by comparing the
 * session's room with its own. Where both are needed, the slot lock is taken before the playback
 * mutex.
 */
#include "venlox/engine/voice/call/voice_session_task.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/room_calls.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/realtime/room_connection.hpp"
#include "venlox/engine/realtime/sfu_gate.hpp"
#include "venlox/engine/voice/call/call_video.hpp"
#include "venlox/engine/voice/call/voice_controls.hpp"
#include "venlox/engine/voice/call/voice_join.hpp"
#include "venlox/engine/voice/call/voice_join_errors.hpp"
#include "venlox/engine/voice/call/voice_leave.hpp"
#include "venlox/engine/voice/call/voice_participants.hpp"
#include "venlox/engine/voice/call/voice_roster.hpp"
#include "venlox/engine/voice/playback/remote_audio.hpp"
#include "venlox/engine/voice/voice_e2ee.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;
using livekit::DisconnectReason;

namespace {

// The name under which this task reports to the gate; reconnect_in_session also compares it with
// the gate's prober to see whether that is itself.
constexpr const char* kGateOwner = "voice";

std::string quality_text(livekit::ConnectionQuality quality) {
  switch (quality) {
    case livekit::ConnectionQuality::Excellent: return "excellent";
    case livekit::ConnectionQuality::Good: return "good";
    case livekit::ConnectionQuality::Poor: return "poor";
    case livekit::ConnectionQuality::Lost: return "lost";
  }
  // Reached for a value outside the four cases, which is reported like a lost connection.
  return "lost";
}

asio::awaitable<std::string> event_identity(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room,
                                            std::string identity) {
  // Labels and interface events are built from the resolved identity, not from the one the room
  // uses, so the handlers below go through this first.
  auto resolve_call = realtime::resolve_participant_identity(state, room->room_name(), std::move(identity));
  auto resolved = co_await std::move(resolve_call);
  co_return std::move(resolved.client_identity);
}

asio::awaitable<void> audio_subscribed(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room,
                                       std::shared_ptr<VoiceCallInfo> info, std::string identity,
                                       livekit::TrackPublication track) {
  const std::string user_id = voice_identity_user_id(identity);
  // User ids are compared, not whole identities: with info->user_id "u1", a track from
  // "voice-u1:d2" is the same user on another device and is not played back.
  if (user_id == info->user_id) {
    core::diag_logf("[voice] skipping own-device audio track for self-hear mute: {}", identity);
    co_return;
  }
  // track_unsubscribed builds the same label from identity and sid to find the drain task and the
  // source again, so the two forms must stay alike.
  const std::string label = identity + "-" + track.sid;
  const bool shared_audio = track.source == livekit::TrackSource::screen_share_audio;
  core::diag_logf("[voice] track subscribed: {} (shared_audio={})", label, shared_audio);
  auto stream = room->remote_audio(track.sid);
  if (!stream) co_return;
  auto slot = voice_session_slot(*state);
  DrainInputs inputs;
  inputs.label = label;
  inputs.identity = identity;
  inputs.track = std::move(stream);
  inputs.shared_audio = shared_audio;
  std::shared_ptr<PlaybackOutput> playback;
  {
    auto guard = co_await slot->lock.lock();
    playback = slot->session.playback;
    // A plain mutex must be released on the thread that locked it, and a coroutine may resume on
    // another one. So it is taken after the awaited slot lock, and nothing is awaited while it is
    // held.
    std::lock_guard playback_guard(playback->mutex);
    auto gain = playback->user_gains.find(user_id);
    // The source starts with the gain stored for the user, or 1.0 when there is none, so an
    // earlier volume setting applies from the start.
    inputs.ring = add_remote_source(state->process(), label, user_id,
                                    gain == playback->user_gains.end() ? 1.0f : gain->second);
    inputs.band_table = slot->session.band_levels;
    inputs.event_sink = slot->session.event_sink;
  }
  // The closure moves its inputs into the drain task, so it can be run once only.
  auto drain = realtime::spawn_abortable(state->executor(), [inputs = std::move(inputs)]() mutable {
    return remote_audio_drain_task(std::move(inputs));
  });
  state->keep(drain.handle);
  auto guard = co_await slot->lock.lock();
  std::lock_guard playback_guard(playback->mutex);
  // drain is copied here because it is needed again if the label already exists. In that case
  // try_emplace leaves the old entry alone; its task is aborted and replaced, as two drains must
  // not run under one label.
  auto [at, inserted] = playback->drain_tasks.try_emplace(label, DrainTask{drain});
  if (!inserted) {
    at->second.task.abort();
    at->second = DrainTask{std::move(drain)};
  }
}

asio::awaitable<void> track_unsubscribed(std::shared_ptr<core::AppState> state, std::string identity,
                                         livekit::TrackPublication track) {
  const std::string label = identity + "-" + track.sid;
  // Video has no drain task, band levels or mixer source here, so it is handed on by its label and
  // the rest is skipped.
  if (track.kind != livekit::TrackKind::audio) {
    core::diag_logf("[voice] track unsubscribed: {}", label);
    auto video_call = call_video_unsubscribed(state, label);
    co_await std::move(video_call);
    co_return;
  }
  core::diag_logf("[voice] track unsubscribed: {}", label);
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  VoiceSession& session = slot->session;
  std::lock_guard playback_guard(session.playback->mutex);
  if (auto drain = session.playback->drain_tasks.find(label); drain != session.playback->drain_tasks.end()) {
    // The task is aborted before its entry is erased, since the entry holds the handle used to
    // stop it.
    drain->second.task.abort();
    session.playback->drain_tasks.erase(drain);
  }
  // Cutting at the last hyphen gives the identity back: "voice-u1-TR7" becomes "voice-u1". The
  // first hyphen would not do, because the identity has one of its own.
  remove_band_levels(*session.band_levels, label.substr(0, label.rfind('-')));
  // The mixer logs the source's counters when any is not zero.
  remove_remote_source(state->process(), label);
}

// Whether the record still holds `room` (the call was not left nor replaced).
asio::awaitable<bool> still_ours(std::shared_ptr<core::AppState> state, const std::shared_ptr<livekit::Room>& room) {
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  // The answer holds for the moment of the lock. Code that goes on to write to the session has to
  // compare again under its own lock, as install_reconnected does.
  co_return slot->session.room == room;
}

// The end of a call that was not left: the interface hears why, and the session goes when it
// is still this task's.
asio::awaitable<void> session_over(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> room,
                                   std::optional<core::VoiceJoinError> outcome) {
  core::diag_logf("[voice] session over: {}",
                  outcome ? "Some(" + voice_join_debug(*outcome) + ")" : std::string("None"));
  auto emit_call = emit_voice_event(state, Disconnected{outcome});
  co_await std::move(emit_call);
  // The call may have been left or replaced while the event was being sent, and the videos of a
  // newer call must not be ended, so ownership is looked up here.
  auto check = still_ours(state, room);
  if (co_await std::move(check)) {
    // A lost call ends the share, the camera and the other members' videos with it.
    auto videos_call = call_room_ending(state, RoomEnd::Lost);
    co_await std::move(videos_call);
  }
  auto teardown_call = teardown_voice_session(state, room, false);
  auto taken = co_await std::move(teardown_call);
  // The close is not awaited, so the task can end without waiting for the server.
  close_room_detached(state, std::move(taken));
}

struct NewRoom {
  std::shared_ptr<livekit::Room> room;
  // The number of tries within this one outage, used for the closing log line.
  std::uint32_t attempts = 0;
};

// One outage: attempts until a new room connects, the window ends, or the call is gone. None
// when the task must end (after `session_over` or quietly).
asio::awaitable<std::optional<NewRoom>> reconnect_in_session(std::shared_ptr<core::AppState> state,
                                                                 std::shared_ptr<livekit::Room> old_room,
                                                                 std::shared_ptr<VoiceCallInfo> info,
                                                                 std::shared_ptr<std::atomic<std::uint32_t>> counter) {
  auto slot = voice_session_slot(*state);
  {
    auto guard = co_await slot->lock.lock();
    std::lock_guard playback_guard(slot->session.playback->mutex);
    // The sources and levels belong to tracks of the lost room. They are cleared before the first
    // attempt, so the new room's subscriptions start from empty tables.
    clear_playback_sources(state->process(), *slot->session.playback);
    std::lock_guard bands(slot->session.band_levels->mutex);
    slot->session.band_levels->entries.clear();
    slot->session.band_levels->last_event.reset();
    // The same starting value as in fresh_band_table.
    slot->session.band_levels->last_all_zero = true;
  }
  const VoiceClock clock = slot->clock;
  auto gate = realtime::sfu_gate(*state);
  std::uint32_t attempts = 0;
  // The window runs from the start of the outage and failed attempts do not extend it. It is
  // tested at the head of the loop alone, so an attempt already running may finish, and succeed,
  // after the deadline.
  const auto deadline = clock.now() + kReconnectWindow;
  const auto failure = join_error(core::VoiceJoinCode::LivekitUnreachable, "reconnect window elapsed");
  for (;;) {
    if (clock.now() >= deadline) {
      gate->forget(kGateOwner);
      auto over = session_over(state, old_room, failure);
      co_await std::move(over);
      co_return std::nullopt;
    }
    ++attempts;
    // fetch_add returns the old value, so 1 is added to show the first try as 1.
    const std::uint32_t shown = counter->fetch_add(1) + 1;
    auto reconnecting = emit_voice_event(state, Reconnecting{shown});
    co_await std::move(reconnecting);
    // When the gate is down and another owner is probing the server, this task waits for the gate,
    // at most for the rest of the window, instead of trying as well. If the gate is up, has no
    // prober or names this task as the prober, it sleeps its own backoff.
    if (gate->is_down() && gate->prober() && *gate->prober() != kGateOwner) {
      auto waiting = gate->wait(deadline - clock.now());
      co_await std::move(waiting);
    } else {
      auto sleeping = clock.sleep(reconnect_backoff(attempts));
      co_await std::move(sleeping);
    }
    // The wait is long enough for the user to leave or join another call. The task then ends
    // quietly, without a Disconnected event.
    auto check = still_ours(state, old_room);
    if (!co_await std::move(check)) {
      gate->forget(kGateOwner);
      co_return std::nullopt;
    }
    auto token_call = core::fetch_livekit_token(state, info->channel_id, "voice");
    auto access = co_await std::move(token_call);
    if (!access) {
      core::diag_logf("[voice] reconnect attempt {}: token mint failed: {}", attempts, access.error().display());
      // A failed mint uses up an attempt, so the next sleep is longer, but it is not reported to
      // the gate.
      continue;
    }
    if (auto subject = jwt_subject(access->token))
      realtime::record_token_identity(*state, info->channel_id, *subject, info->identity, info->display_name);
    std::shared_ptr<livekit::KeyProvider> provider;
    {
      auto guard = co_await slot->lock.lock();
      // The encryption state can be gone after the mint, and no room is connected without its key
      // provider. When it is there, the new room gets the same provider as the old one, so the
      // keys carry over.
      if (!slot->session.e2ee) co_return std::nullopt;
      provider = slot->session.e2ee->provider;
    }
    auto executor = co_await asio::this_coro::executor;
    auto connect_call = livekit::Room::connect(executor, access->url, access->token,
                                               voice_room_options(state, access->url, provider));
    auto connected = co_await std::move(connect_call);
    if (!connected) {
      // An unreachable server alone counts against the gate; a server that answers and refuses is
      // not down.
      if (voice_join_error_from_room(connected.error()).code == core::VoiceJoinCode::LivekitUnreachable)
        gate->report_failure(kGateOwner);
      core::diag_logf("[voice] reconnect attempt {}: connect failed: {}", attempts, connected.error().text);
      continue;
    }
    gate->mark_up();
    co_return NewRoom{.room = std::move(*connected), .attempts = attempts};
  }
}

// Puts the reconnected room in the record and republishes the microphone on it; false when
// the call was left meanwhile (the new room is then closed).
asio::awaitable<bool> install_reconnected(std::shared_ptr<core::AppState> state, std::shared_ptr<livekit::Room> old_room,
                                          std::shared_ptr<livekit::Room> room, std::shared_ptr<VoiceCallInfo> info) {
  auto slot = voice_session_slot(*state);
  std::shared_ptr<livekit::LocalAudioSource> source;
  {
    auto guard = co_await slot->lock.lock();
    // Comparison and replacement share one lock hold. With a gap between them, a leave could slip
    // in and the new room would end up in a session that no longer belongs to this task.
    if (slot->session.room != old_room) {
      close_room_detached(state, room);
      co_return false;
    }
    slot->session.room = room;
    source = slot->session.mic_source;
  }
  // Without a microphone source there is nothing to republish, and the reconnect still counts as
  // successful.
  if (source) {
    // Publishing is awaited without the slot lock, so the session stays usable meanwhile; this is
    // why the room is compared once more before the gate is applied.
    auto publish_call = room->publish_audio(source, voice_publish_options());
    auto published = co_await std::move(publish_call);
    if (published) {
      auto guard = co_await slot->lock.lock();
      // The senders of the new publication are set to the session's current key slot, read under
      // the lock so that it is the value in force at this moment.
      const std::size_t count = set_sender_key_index(*room, slot->session.key_slot);
      slot->session.mic_track = *published;
      core::diag_logf("[voice] reconnected: mic republished ({} sender cryptor(s) on ring slot {})", count,
                      slot->session.key_slot);
      // The new publication starts unmuted: a muted user stays muted for the others.
      if (slot->session.room == room) apply_current_gate(*state, slot->session);
    } else {
      core::diag_logf("[voice] reconnected listen-only: republish failed: {}", published.error().text);
      // A failed republish does not end the call: the user can still listen, and the interface is
      // told that the microphone is unavailable.
      auto emit_call = emit_voice_event(state, MicAvailability{info->identity, false});
      co_await std::move(emit_call);
    }
  }
  co_return true;
}

}  // namespace

bool terminal_disconnect(DisconnectReason reason) {
  switch (reason) {
    case DisconnectReason::DuplicateIdentity:
    case DisconnectReason::ParticipantRemoved:
    case DisconnectReason::RoomDeleted:
    case DisconnectReason::RoomClosed:
    case DisconnectReason::UserUnavailable:
    case DisconnectReason::UserRejected:
    case DisconnectReason::SipTrunkFailure:
    case DisconnectReason::AgentError: return true;
    // A reason not listed above counts as a lost link and leads to a reconnect. ClientInitiated
    // also lands here, but voice_reconnect_republish deals with it before asking.
    default: return false;
  }
}

std::chrono::milliseconds reconnect_backoff(std::uint32_t attempt) {
  // Attempts 1 to 5 wait 500, 1000, 2000, 4000 and 8000 ms, and later ones stay at 8000. Attempt 0
  // is treated like 1, which also keeps the subtraction from wrapping around.
  const std::uint32_t doublings = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 4);
  return std::chrono::milliseconds(500) * (1u << doublings);
}

asio::awaitable<DisconnectReason> voice_room_event_loop(std::shared_ptr<core::AppState> state,
                                                        std::shared_ptr<livekit::Room> room,
                                                        std::shared_ptr<VoiceCallInfo> info,
                                                        std::shared_ptr<std::atomic<std::uint32_t>> attempts) {
  (void)attempts;  // the client library has no reconnect of its own inside a room
  using Kind = livekit::RoomEvent::Kind;
  // Events are handled one after another, and each awaited handler finishes before the next event
  // is read, so a track's unsubscribe cannot overtake its subscribe. Roster changes are spawned
  // instead, and their tickets keep them in order.
  for (;;) {
    auto next = room->next_event();
    auto event = co_await std::move(next);
    // No event means that the room has ended; the reason is returned and the caller decides what
    // follows.
    if (!event) {
      const auto reason = room->disconnect_reason();
      core::diag_logf("[voice] disconnected: {}", livekit::disconnect_reason_name(reason));
      co_return reason;
    }
    switch (event->kind) {
      case Kind::participant_left: {
        auto identity_call = event_identity(state, room, event->participant.identity);
        std::string identity = co_await std::move(identity_call);
        auto gone_call = call_member_gone(state, std::move(identity));
        co_await std::move(gone_call);
        // The participant is passed on as the room gave it, because voice_roster_task resolves the
        // identity itself. Being spawned, a slow lookup there does not hold up audio and video
        // events.
        spawn_voice_roster_task(state, info,
                                RosterChange{.room_name = room->room_name(), .participant = event->participant,
                                             .joined = false},
                                service_directory_lookup(state));
        break;
      }
      case Kind::participant_joined:
        spawn_voice_roster_task(state, info,
                                RosterChange{.room_name = room->room_name(), .participant = event->participant,
                                             .joined = true},
                                service_directory_lookup(state));
        break;
      case Kind::track_subscribed: {
        auto identity_call = event_identity(state, room, event->participant.identity);
        std::string identity = co_await std::move(identity_call);
        if (event->track.kind == livekit::TrackKind::audio) {
          auto subscribed = audio_subscribed(state, room, info, std::move(identity), event->track);
          co_await std::move(subscribed);
        } else {
          const bool camera = event->track.source == livekit::TrackSource::camera;
          core::diag_logf("[voice] video track subscribed: {}-{} (source={})", identity, event->track.sid,
                          camera ? "Camera" : "Screen");
          auto video_call = call_video_subscribed(state, room, std::move(identity), event->track);
          co_await std::move(video_call);
        }
        break;
      }
      case Kind::track_unsubscribed: {
        auto identity_call = event_identity(state, room, event->participant.identity);
        std::string identity = co_await std::move(identity_call);
        auto unsubscribed = track_unsubscribed(state, std::move(identity), event->track);
        co_await std::move(unsubscribed);
        break;
      }
      case Kind::track_muted:
      case Kind::track_unmuted: {
        auto identity_call = event_identity(state, room, event->participant.identity);
        std::string identity = co_await std::move(identity_call);
        // Muted and Unmuted are different types, so each is wrapped in VoiceEvent to give both
        // branches of the conditional one type.
        VoiceEvent out = event->kind == Kind::track_muted ? VoiceEvent{Muted{identity}} : VoiceEvent{Unmuted{identity}};
        auto emit_call = emit_voice_event(state, std::move(out));
        co_await std::move(emit_call);
        break;
      }
      case Kind::connection_quality: {
        auto identity_call = event_identity(state, room, event->participant.identity);
        std::string identity = co_await std::move(identity_call);
        auto emit_call = emit_voice_event(state, ConnectionQualityChanged{identity, quality_text(event->quality)});
        co_await std::move(emit_call);
        break;
      }
      case Kind::frame_cryptor_state: {
        auto identity_call = event_identity(state, room, event->participant.identity);
        std::string identity = co_await std::move(identity_call);
        // Encryption states go to the log alone; no event is sent to the interface.
        core::diag_logf("[voice-e2ee] frame state for {}: {}", identity, livekit::cryptor_state_name(event->cryptor));
        break;
      }
      default: break;
    }
  }
}

asio::awaitable<void> voice_reconnect_republish(std::shared_ptr<core::AppState> state,
                                                std::shared_ptr<livekit::Room> room,
                                                std::shared_ptr<VoiceCallInfo> info) {
  // audio_subscribed and track_unsubscribed use the session's playback output, so no room event is
  // read before it is ready.
  auto ready = info->playback_ready->wait();
  co_await std::move(ready);
  auto counter = std::make_shared<std::atomic<std::uint32_t>>(0);
  for (;;) {
    // Starting from zero for each room makes the attempts shown in Reconnecting begin at 1 in
    // every outage.
    counter->store(0);
    auto loop = voice_room_event_loop(state, room, info, counter);
    const DisconnectReason reason = co_await std::move(loop);
    auto check = still_ours(state, room);
    // The call was left or replaced while the loop ran, so its session is no longer this task's to
    // end or reconnect.
    if (!co_await std::move(check)) co_return;
    if (reason == DisconnectReason::ClientInitiated) {
      // The room was closed from this side while the session still held it: the interface is told
      // without an error, and the session is torn down.
      auto over = session_over(state, room, std::nullopt);
      co_await std::move(over);
      co_return;
    }
    if (terminal_disconnect(reason)) {
      auto over = session_over(
          state, room,
          join_error(core::VoiceJoinCode::Internal,
                     std::string("disconnected: ") + std::string(livekit::disconnect_reason_name(reason))));
      co_await std::move(over);
      co_return;
    }
    core::diag_logf("[voice] link lost ({}); reconnecting in-session", livekit::disconnect_reason_name(reason));
    // The share, the remote videos and the camera belonged to the lost room.
    auto videos_call = call_room_ending(state, RoomEnd::Lost);
    co_await std::move(videos_call);
    auto reconnect_call = reconnect_in_session(state, room, info, counter);
    auto reconnected = co_await std::move(reconnect_call);
    if (!reconnected) co_return;
    auto install_call = install_reconnected(state, room, reconnected->room, info);
    // False means that the call was left during the reconnect; the new room is already being
    // closed, so there is nothing to clean up here.
    if (!co_await std::move(install_call)) co_return;
    // The switch comes before the resync and the next turn of the loop, which both work on room.
    // With the old pointer, still_ours would report the call as gone.
    room = reconnected->room;
    // Members may have come and gone while no room was connected, and no events told of it, so the
    // whole list is read again.
    auto resync = roster_resync(state, info, room);
    co_await std::move(resync);
    // Sent after the resync, so the member list is already right when the interface hears that the
    // call is back.
    auto emit_call = emit_voice_event(state, voice::Reconnected{});
    co_await std::move(emit_call);
    core::diag_logf("[voice] reconnected in-session after {} attempt(s)", reconnected->attempts);
  }
}

}  // namespace venlox::engine::voice
