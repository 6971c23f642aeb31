/*
 * Announces arrivals and departures to the interface one at a time, in the order they were
 * spawned, and fetches avatars from the user directory. spawn_voice_roster_task draws a ticket
 * from RosterTurns at once; the spawned roster_turn waits for that ticket, runs voice_roster_task
 * and passes the turn on. The announced set, guarded by its lock, keeps one arrival from being
 * reported twice. batched_avatar_lookup works outside the turns and sends the arrivals of a whole
 * list again with their avatars.
 */
#include "venlox/engine/voice/call/voice_roster.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/directory_users.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/realtime/participant_names.hpp"
#include "venlox/engine/realtime/realtime_event.hpp"
#include "venlox/engine/realtime/room_publish.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

RosterTurns::Turn RosterTurns::take() {
  std::lock_guard guard(mutex_);
  Turn turn{.number = next_++, .ready = std::make_shared<WakeFlag>()};
  waiting_.emplace(turn.number, turn.ready);
  // If no earlier ticket is open, nobody is left to raise this flag, so it is raised here. With
  // serving_ at 4, ticket 4 is ready at once while ticket 5 waits for finish of 4.
  if (turn.number == serving_) turn.ready->raise();
  return turn;
}

void RosterTurns::finish(const Turn& turn) {
  std::lock_guard guard(mutex_);
  waiting_.erase(turn.number);
  serving_ = turn.number + 1;
  // The next holder is woken if its ticket is already drawn. If not, take will later find its
  // number equal to serving_ and raise the flag itself.
  if (auto next = waiting_.find(serving_); next != waiting_.end()) next->second->raise();
}

DirectoryLookup service_directory_lookup(std::shared_ptr<core::AppState> state) {
  // The returned function holds its own reference to state, so it can be kept and called after the
  // caller has returned.
  return [state](std::vector<std::string> user_ids) {
    return core::read_directory_users(state, std::move(user_ids), std::nullopt);
  };
}

api::ordered_json voice_roster_notice(const std::string& channel_id) {
  return realtime::realtime_event_json(realtime::RealtimeEvent{.type = "voice_roster_changed", .values = {channel_id}});
}

namespace {

// The avatar of the one user an identity names; none without a user id, a record with an
// avatar or a working directory (a failed request is not worth a line here).
asio::awaitable<std::optional<std::string>> single_avatar(const std::string& identity, const DirectoryLookup& lookup) {
  const auto user_id = realtime::user_id_from_identity(identity);
  if (!user_id) co_return std::nullopt;
  auto lookup_call = lookup({*user_id});
  auto users = co_await std::move(lookup_call);
  if (!users) co_return std::nullopt;
  // One id was asked for, so the first record with an avatar is taken without comparing ids.
  for (const auto& user : *users) {
    if (user.avatar_url) co_return user.avatar_url;
  }
  co_return std::nullopt;
}

// participant and lookup are references that are used across suspensions, so the caller must keep
// both alive until this coroutine ends. voice_roster_task does so: they belong to its own
// parameters, and it awaits the result.
asio::awaitable<void> announce_arrival(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                                       const livekit::Participant& participant, std::string identity, std::string name,
                                       const DirectoryLookup& lookup) {
  // The room's own event and the roster read at a join or a reconnect can both bring one
  // arrival: the interface hears of each participant once until they leave.
  {
    std::lock_guard guard(*info->announced_lock);
    // insert returns false for an identity already in the set, which makes the test and the
    // marking one step under the lock.
    if (!info->announced->insert(identity).second) co_return;
  }
  core::diag_logf("[voice] participant joined: {}", identity);
  const bool muted = std::any_of(participant.tracks.begin(), participant.tracks.end(),
                                 [](const livekit::TrackPublication& track) { return track.muted; });
  // The event waits for the directory's answer, and since turns run one by one, later roster
  // changes of this call wait with it.
  auto avatar_call = single_avatar(identity, lookup);
  auto avatar = co_await std::move(avatar_call);
  auto emit_call = emit_voice_event(
      state, ParticipantJoined{.identity = identity, .name = std::move(name), .is_muted = muted, .avatar_url = std::move(avatar)});
  co_await std::move(emit_call);
}

asio::awaitable<void> announce_departure(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                                         std::string identity) {
  core::diag_logf("[voice] participant left: {}", identity);
  {
    std::lock_guard guard(*info->announced_lock);
    // Erasing lets a later arrival of the same identity be announced again. An identity that is
    // not in the set is no error, and the departure is still sent.
    info->announced->erase(identity);
  }
  // Remote videos are not shown in this build, so a member who left has none to stop.
  auto emit_call = emit_voice_event(state, ParticipantLeft{identity});
  co_await std::move(emit_call);
  // Without a realtime room there is nowhere to publish the notice; the local interface has
  // already been told. A failed publish below is logged and changes nothing else.
  if (info->realtime_room.empty()) co_return;
  auto publish_call = realtime::publish_room_event(state, info->realtime_room, voice_roster_notice(info->channel_id),
                                                   "voice roster notice");
  auto published = co_await std::move(publish_call);
  if (!published) core::diag_logf("[voice] {}", published.error().display());
}

}  // namespace

asio::awaitable<void> voice_roster_task(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                                        RosterChange change, DirectoryLookup lookup) {
  const std::string raw = change.participant.identity;
  // The raw identity is tested first to spare hidden participants the resolve. The second test is
  // needed because the resolved identity may be hidden where the raw one is not.
  if (is_hidden_participant(raw)) co_return;
  auto resolve_call = realtime::resolve_participant_identity(state, change.room_name, raw);
  auto resolved = co_await std::move(resolve_call);
  if (is_hidden_participant(resolved.client_identity)) co_return;
  std::string name = resolved.name.empty() ? resolved.client_identity : resolved.name;
  if (change.joined) {
    // The name is recorded before announce_arrival looks at the announced set, so it is refreshed
    // even when the arrival turns out to be a repeat.
    realtime::record_participant_name(*state, resolved.client_identity, name);
    auto arrival = announce_arrival(state, info, change.participant, resolved.client_identity, std::move(name), lookup);
    co_await std::move(arrival);
  } else {
    auto departure = announce_departure(state, info, resolved.client_identity);
    co_await std::move(departure);
  }
}

namespace {

asio::awaitable<void> roster_turn(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                                  RosterChange change, DirectoryLookup lookup, RosterTurns::Turn turn) {
  // The turn passes on however the task ends.
  struct Release {
    std::shared_ptr<RosterTurns> turns;
    RosterTurns::Turn turn;
    // The destructor runs on a normal end, on an exception and when the frame is destroyed. If the
    // turn were not passed on, the tickets after it would wait forever.
    ~Release() { turns->finish(turn); }
  } release{info->roster_turns, turn};
  auto waiting = turn.ready->wait();
  co_await std::move(waiting);
  auto task = voice_roster_task(state, info, std::move(change), std::move(lookup));
  co_await std::move(task);
}

}  // namespace

void spawn_voice_roster_task(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                             RosterChange change, DirectoryLookup lookup) {
  // The ticket is drawn here and not inside the task, so the order follows the calls to this
  // function rather than the moment at which the tasks start running.
  auto turn = info->roster_turns->take();
  state->spawn([state, info, change = std::move(change), lookup = std::move(lookup), turn] {
    // roster_turn takes its parameters by value, so its frame has its own copies and does not
    // depend on this closure.
    return roster_turn(state, info, change, lookup, turn);
  });
}

asio::awaitable<void> batched_avatar_lookup(std::shared_ptr<core::AppState> state, std::vector<ParticipantEntry> entries,
                                            DirectoryLookup lookup) {
  std::vector<std::string> user_ids;
  for (const auto& entry : entries) {
    if (auto user = realtime::user_id_from_identity(entry.identity)) user_ids.push_back(std::move(*user));
  }
  // unique removes neighbouring duplicates only, hence the sort. A user with two devices gives
  // [u1, u2, u1], sorted [u1, u1, u2], then [u1, u2].
  std::sort(user_ids.begin(), user_ids.end());
  user_ids.erase(std::unique(user_ids.begin(), user_ids.end()), user_ids.end());
  if (user_ids.empty()) co_return;
  auto lookup_call = lookup(std::move(user_ids));
  auto users = co_await std::move(lookup_call);
  if (!users) {
    core::diag_logf("[voice] batched avatar lookup failed: {}", users.error().display());
    co_return;
  }
  // Users without an avatar are left out, so their entries get no second event.
  std::map<std::string, std::string> by_user;
  for (const auto& user : *users) {
    if (user.avatar_url) by_user.emplace(user.id, *user.avatar_url);
  }
  // Several identities can name one user, so the avatar is mapped back to each identity and not
  // just to the user.
  std::map<std::string, std::string> by_identity;
  for (const auto& entry : entries) {
    const auto user = realtime::user_id_from_identity(entry.identity);
    if (!user) continue;
    if (auto found = by_user.find(*user); found != by_user.end()) by_identity.emplace(entry.identity, found->second);
  }
  if (by_identity.empty()) co_return;
  auto slot = voice_session_slot(*state);
  // The slot lock is taken after the directory has answered, so the request does not hold up other
  // users of the session.
  auto guard = co_await slot->lock.lock();
  if (!slot->session.event_sink) co_return;
  for (const auto& entry : entries) {
    auto found = by_identity.find(entry.identity);
    if (found == by_identity.end()) continue;
    // This goes past the announced set on purpose: announce_arrival would drop an identity that
    // was already reported, and here the repeat carries the avatar.
    emit_locked(slot->session, ParticipantJoined{.identity = entry.identity, .name = entry.name,
                                                 .is_muted = entry.is_muted, .avatar_url = found->second});
  }
}

void spawn_avatar_lookup(std::shared_ptr<core::AppState> state, std::vector<ParticipantEntry> entries,
                         DirectoryLookup lookup) {
  state->spawn([state, entries = std::move(entries), lookup = std::move(lookup)]() {
    return batched_avatar_lookup(state, entries, lookup);
  });
}

}  // namespace venlox::engine::voice
