/*
 * Turns a room's participants into entries for the interface and brings the announced list up to
 * date after a reconnect. room_participant_list reads the room, resolves the identities in one
 * batch and passes both to participant_entries. roster_resync then compares the entries with the
 * identities announced so far and emits departures before arrivals. The announced set has a lock
 * of its own, while the events go out under the session slot's lock.
 */
#include "venlox/engine/voice/call/voice_participants.hpp"

#include <algorithm>
#include <set>

#include "venlox/engine/voice/call/call_video.hpp"
#include "venlox/engine/voice/call/voice_roster.hpp"

namespace venlox::engine::voice {

namespace asio = boost::asio;

std::vector<ParticipantEntry> participant_entries(const std::vector<livekit::Participant>& participants,
                                                  const realtime::ResolvedIdentityMap& resolved) {
  std::vector<ParticipantEntry> out;
  for (const auto& participant : participants) {
    ParticipantEntry entry{.identity = participant.identity, .name = {}, .avatar_url = std::nullopt, .is_muted = false};
    // An identity missing from the map keeps its raw form and an empty name.
    if (auto found = resolved.find(participant.identity); found != resolved.end()) {
      entry.identity = found->second.client_identity;
      entry.name = found->second.name;
    }
    if (is_hidden_participant(entry.identity) || is_hidden_participant(participant.identity)) continue;
    // One muted track marks the participant as muted; a participant without tracks counts as not
    // muted.
    entry.is_muted = std::any_of(participant.tracks.begin(), participant.tracks.end(),
                                 [](const livekit::TrackPublication& track) { return track.muted; });
    out.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<std::vector<ParticipantEntry>> room_participant_list(std::shared_ptr<core::AppState> state,
                                                                     std::shared_ptr<livekit::Room> room) {
  const auto participants = room->remote_participants();
  std::vector<std::string> identities;
  for (const auto& participant : participants) identities.push_back(participant.identity);
  auto resolve_call = realtime::resolve_participant_identities(state, room->room_name(), std::move(identities));
  const auto resolved = co_await std::move(resolve_call);
  co_return participant_entries(participants, resolved);
}

// Returns the old set minus the new one: with {a, b} announced and {b, c} listed, it returns [a]
// and stores {b, c}. Comparison and swap share one lock hold, so an identity announced by a roster
// task in between cannot be overwritten unseen.
std::vector<std::string> replace_announced(VoiceCallInfo& info, const std::vector<ParticipantEntry>& entries) {
  std::set<std::string> listed;
  for (const auto& entry : entries) listed.insert(entry.identity);
  std::vector<std::string> gone;
  std::lock_guard guard(*info.announced_lock);
  for (const auto& identity : *info.announced) {
    if (!listed.contains(identity)) gone.push_back(identity);
  }
  *info.announced = std::move(listed);
  return gone;
}

ParticipantJoined joined_event(const ParticipantEntry& entry) {
  // The avatar stays empty here; batched_avatar_lookup sends the event again once it has one.
  return ParticipantJoined{.identity = entry.identity, .name = entry.name, .is_muted = entry.is_muted,
                           .avatar_url = std::nullopt};
}

asio::awaitable<void> roster_resync(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                                    std::shared_ptr<livekit::Room> room) {
  auto list_call = room_participant_list(state, room);
  const auto entries = co_await std::move(list_call);
  const auto gone = replace_announced(*info, entries);
  for (const auto& identity : gone) {
    auto gone_call = call_member_gone(state, identity);
    co_await std::move(gone_call);
  }
  auto slot = voice_session_slot(*state);
  auto guard = co_await slot->lock.lock();
  // One hold of the slot lock covers both loops, so nothing sent through emit_voice_event lands
  // between them.
  for (const auto& identity : gone) emit_locked(slot->session, ParticipantLeft{identity});
  for (const auto& entry : entries) emit_locked(slot->session, joined_event(entry));
  guard.unlock();
  spawn_avatar_lookup(state, entries, service_directory_lookup(state));
}

}  // namespace venlox::engine::voice
