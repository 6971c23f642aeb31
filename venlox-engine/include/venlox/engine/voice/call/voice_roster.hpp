#pragma once
// Members who come and go during a call. Each change seen by the room event loop becomes one
// background task that resolves the member's identity and name, keeps the call's announced
// set, and tells the interface ("participant_joined" with the avatar when the directory has
// one, "participant_left"). The tasks of one call run one at a time in the order the changes
// arrived, so a departure never overtakes the arrival announced before it. The avatars of the
// members a join or a resynchronisation listed are looked up afterwards, in one request.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/wire_records.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/voice/call/voice_participants.hpp"
#include "venlox/engine/voice/call/voice_session.hpp"
#include "venlox/livekit/room.hpp"

namespace venlox::engine::voice {

// The directory's users for some ids, in one request (tests count and delay it).
using DirectoryLookup =
    std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::UserWire>>>(std::vector<std::string>)>;
DirectoryLookup service_directory_lookup(std::shared_ptr<core::AppState> state);

// What one roster task needs: the call, the room it happened in, the member, the direction.
struct RosterChange {
  std::string room_name;
  livekit::Participant participant;
  bool joined = false;
};

// The task's body, run once its turn comes; `turn` is finished by the caller.
boost::asio::awaitable<void> voice_roster_task(std::shared_ptr<core::AppState> state,
                                               std::shared_ptr<VoiceCallInfo> info, RosterChange change,
                                               DirectoryLookup lookup);
// Takes the turn now and starts the task in the background.
void spawn_voice_roster_task(std::shared_ptr<core::AppState> state, std::shared_ptr<VoiceCallInfo> info,
                             RosterChange change, DirectoryLookup lookup);

// {"type":"voice_roster_changed","channel_id":…}: the realtime notice members' interfaces
// answer by refreshing that channel's participants.
api::ordered_json voice_roster_notice(const std::string& channel_id);

// One directory request for every distinct user among the entries, then "participant_joined"
// again, in order, for each entry whose user has an avatar.
boost::asio::awaitable<void> batched_avatar_lookup(std::shared_ptr<core::AppState> state,
                                                   std::vector<ParticipantEntry> entries, DirectoryLookup lookup);
void spawn_avatar_lookup(std::shared_ptr<core::AppState> state, std::vector<ParticipantEntry> entries,
                         DirectoryLookup lookup);

}  // namespace venlox::engine::voice
