/*
 * Works out which other users are in a room and whether they are active, and emits that as
 * presence changes. A pass takes the presence lock, reads the participants, resolves their
 * identities to users, folds them per user and emits before it lets the lock go. One kind of pass
 * replays everyone present, the other publishes the single user behind a changed identity. The
 * variants that take the app state fetch the registry and resolver and keep them alive for the
 * pass.
 */
#include "venlox/engine/realtime/presence.hpp"

namespace venlox::engine::realtime {

namespace {

// Gives none both for an identity the resolver did not answer for and for one that
// other_user_of_identity does not map to a user. Callers pass over either.
std::optional<std::string> user_of(const ResolvedIdentityMap& resolved, const std::string& identity,
                                   const std::string& own_user_id) {
  const auto found = resolved.find(identity);
  if (found == resolved.end()) return std::nullopt;
  return other_user_of_identity(found->second.client_identity, own_user_id);
}

std::vector<std::string> identities_of(const std::vector<ParticipantEntry>& entries) {
  std::vector<std::string> identities;
  // The spare slot is for the changed identity that publish_participant_presence_with appends.
  identities.reserve(entries.size() + 1);
  for (const auto& entry : entries) identities.push_back(entry.identity);
  return identities;
}

}  // namespace

// Only the exact text "0" means inactive. A missing attribute, "1" and even an empty text all
// count as active.
bool participant_active(const std::map<std::string, std::string>& attributes) {
  const auto found = attributes.find("active");
  return found == attributes.end() || found->second != "0";
}

std::vector<ParticipantEntry> participant_entries(const std::vector<RemoteParticipant>& participants) {
  std::vector<ParticipantEntry> out;
  out.reserve(participants.size());
  for (const auto& participant : participants) {
    out.push_back({.identity = participant.identity, .active = participant_active(participant.attributes)});
  }
  return out;
}

// A user is in the map when at least one of its identities is in the room, and the value is true
// when at least one of those is active. Two entries of one user with active false and true give
// true, in either order.
std::map<std::string, bool> present_users(const std::vector<ParticipantEntry>& entries, const ResolvedIdentityMap& resolved,
                                          const std::string& own_user_id) {
  std::map<std::string, bool> users;
  for (const auto& entry : entries) {
    auto user = user_of(resolved, entry.identity, own_user_id);
    if (!user) continue;
    bool& flag = users[*user];  // false for a user not yet in the map
    flag = flag || entry.active;
  }
  return users;
}

IdentityResolver service_identity_resolver(std::shared_ptr<core::AppState> state) {
  return [state](std::string room, std::vector<std::string> identities) {
    return resolve_participant_identities(state, std::move(room), std::move(identities));
  };
}

// The registry, resolver and room are references that must stay valid until the coroutine ends.
// Users who have already left are not reported, since only those in the room's list are walked.
boost::asio::awaitable<void> replay_room_presence_with(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                                       std::string room_id, ConnectedRoom& room, std::string own_user_id,
                                                       RoomStillWanted still_wanted) {
  // Presence passes of every room one at a time; the registry's own lock is not held here.
  auto lock_call = hold(registry.presence_lock);
  auto held = co_await std::move(lock_call);
  // Read after the lock is taken, so a pass that had to wait works from the room as it is now. The
  // lock stays held through the emits, which keeps an older pass from emitting after a newer one.
  const auto entries = participant_entries(room.remote_participants());
  auto resolve_call = resolve(room_id, identities_of(entries));
  const ResolvedIdentityMap resolved = co_await std::move(resolve_call);
  for (const auto& [user, active] : present_users(entries, resolved, own_user_id)) {
    auto emit_call = emit_presence_changed(registry, user, room_id, active, still_wanted);
    co_await std::move(emit_call);
  }
}

// The shared pointers in this frame keep the registry and the room alive while the replay works on
// plain references to them.
boost::asio::awaitable<void> replay_room_presence(std::shared_ptr<core::AppState> state, std::string room_id,
                                                  std::shared_ptr<ConnectedRoom> room, std::string own_user_id) {
  const auto registry = realtime_registry(*state);
  const IdentityResolver resolve = service_identity_resolver(state);
  auto replay_call = replay_room_presence_with(*registry, resolve, std::move(room_id), *room, std::move(own_user_id));
  co_await std::move(replay_call);
}

boost::asio::awaitable<void> publish_participant_presence_with(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                                               ConnectedRoom& room, std::string room_id,
                                                               std::string own_user_id, std::string changed_identity) {
  // Presence passes of every room one at a time; the registry's own lock is not held here.
  auto lock_call = hold(registry.presence_lock);
  auto held = co_await std::move(lock_call);
  const auto entries = participant_entries(room.remote_participants());
  std::vector<std::string> identities = identities_of(entries);
  // A participant who has just left is no longer in the room's list, so its identity is added here
  // or it could not be resolved to a user. If it is still in the room, it is simply asked for
  // twice.
  identities.push_back(changed_identity);
  auto resolve_call = resolve(room_id, std::move(identities));
  const ResolvedIdentityMap resolved = co_await std::move(resolve_call);
  const auto user = user_of(resolved, changed_identity, own_user_id);
  if (!user) co_return;
  // Built from the room's list alone, without the appended identity, so a participant who left
  // does not count as present.
  const auto users = present_users(entries, resolved, own_user_id);
  const auto found = users.find(*user);
  // None means that no identity of the user is left in the room. If a user had two identities and
  // one left, the other still supplies its active flag here.
  const std::optional<bool> active = found == users.end() ? std::nullopt : std::optional<bool>(found->second);
  auto emit_call = emit_presence_changed(registry, *user, room_id, active);
  co_await std::move(emit_call);
}

boost::asio::awaitable<void> publish_participant_presence(std::shared_ptr<core::AppState> state,
                                                          std::shared_ptr<ConnectedRoom> room, std::string room_id,
                                                          std::string own_user_id, std::string changed_identity) {
  const auto registry = realtime_registry(*state);
  const IdentityResolver resolve = service_identity_resolver(state);
  auto update_call = publish_participant_presence_with(*registry, resolve, *room, std::move(room_id),
                                                       std::move(own_user_id), std::move(changed_identity));
  co_await std::move(update_call);
}

}  // namespace venlox::engine::realtime
