#pragma once
// Who is in a call, as the interface lists them: the room's remote participants under the
// identities and names the resolver gives, hidden ones left out; and the resynchronisation
// after a reconnection that tells the interface who left and who is there.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/state.hpp"
#include "venlox/engine/realtime/identity.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

struct ParticipantEntry {
  std::string identity;
  std::string name;
  std::optional<std::string> avatar_url;
  bool is_muted = false;
  bool operator==(const ParticipantEntry&) const = default;
};

// The list from the participants and what the resolver answered for them, in the room's order.
std::vector<ParticipantEntry> participant_entries(const std::vector<livekit::Participant>& participants,
                                                  const realtime::ResolvedIdentityMap& resolved);

boost::asio::awaitable<std::vector<ParticipantEntry>> room_participant_list(std::shared_ptr<core::AppState> state,
                                                                            std::shared_ptr<livekit::Room> room);

// The identities no longer listed, and the set replaced by the new list.
std::vector<std::string> replace_announced(VoiceCallInfo& info, const std::vector<ParticipantEntry>& entries);

boost::asio::awaitable<void> roster_resync(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                                           std::shared_ptr<livekit::Room> room);

ParticipantJoined joined_event(const ParticipantEntry& entry);

}  // namespace venlox::engine::voice
