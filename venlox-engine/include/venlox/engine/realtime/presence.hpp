#pragma once
// Who of the other users is in a realtime room and whether they are active, told to the
// interface as "presence_changed". A user counts as present while any of their devices has a
// participant in the room, and as active when any of those has not set "active" to "0". The
// signed-in user's own devices are never reported. Every pass holds the registry's presence
// lock, so the passes of all rooms run one at a time and their events never interleave.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/connected_room.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/realtime/registry.hpp"

namespace venlox::engine::realtime {

struct ParticipantEntry {
  std::string identity;
  bool active = true;
};

// False only when the attribute "active" is exactly "0".
bool participant_active(const std::map<std::string, std::string>& attributes);

std::vector<ParticipantEntry> participant_entries(const std::vector<RemoteParticipant>& participants);

// User id → whether any of the user's participants is active, from the entries whose identity
// the map holds; the signed-in user and identities naming nobody are left out.
std::map<std::string, bool> present_users(const std::vector<ParticipantEntry>& entries, const ResolvedIdentityMap& resolved,
                                          const std::string& own_user_id);

// Resolves participant identities of a room (the service and its cache, or a test's stand-in).
using IdentityResolver =
    std::function<boost::asio::awaitable<ResolvedIdentityMap>(std::string room, std::vector<std::string> identities)>;
IdentityResolver service_identity_resolver(std::shared_ptr<core::AppState> state);

// Emits "presence_changed" (present) for every other user in the room, in ascending user id;
// with `still_wanted`, each only while it says yes.
boost::asio::awaitable<void> replay_room_presence_with(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                                       std::string room_id, ConnectedRoom& room, std::string own_user_id,
                                                       RoomStillWanted still_wanted = {});
boost::asio::awaitable<void> replay_room_presence(std::shared_ptr<core::AppState> state, std::string room_id,
                                                  std::shared_ptr<ConnectedRoom> room, std::string own_user_id);

// After one participant joined, left or changed its attributes: the presence of its user.
boost::asio::awaitable<void> publish_participant_presence_with(RealtimeRegistry& registry, const IdentityResolver& resolve,
                                                               ConnectedRoom& room, std::string room_id,
                                                               std::string own_user_id, std::string changed_identity);
boost::asio::awaitable<void> publish_participant_presence(std::shared_ptr<core::AppState> state,
                                                          std::shared_ptr<ConnectedRoom> room, std::string room_id,
                                                          std::string own_user_id, std::string changed_identity);

}  // namespace venlox::engine::realtime
