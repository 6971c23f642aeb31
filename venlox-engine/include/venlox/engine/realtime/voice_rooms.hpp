#pragma once
// Who is in the voice channels of a group, without joining their rooms: the delivery service
// looks into the rooms on our behalf. Counts are asked for all channels in one request; when
// that fails, each distinct room's participant list is asked for instead, a few at a time, and
// counted. One channel's participants come with their names and the avatars the user
// directory knows (a failed directory lookup only drops the avatars).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "venlox/core/ds/room_calls.hpp"
#include "venlox/api/wire_record.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state.hpp"

namespace venlox::engine::realtime {

struct VoiceRoomCount {
  std::string channel_id;
  std::uint64_t count = 0;
  friend bool operator==(const VoiceRoomCount&, const VoiceRoomCount&) = default;
};

struct VoiceParticipantEntry {
  std::string identity;
  std::string name;
  std::optional<std::string> avatar_url;
  friend bool operator==(const VoiceParticipantEntry&, const VoiceParticipantEntry&) = default;
};

// As the interface reads them: {"channel_id", "count"}; {"identity", "name", "avatar_url"?},
// the picture left out when there is none.
const api::WireRecord<VoiceRoomCount>& wire_record(std::type_identity<VoiceRoomCount>);
const api::WireRecord<VoiceParticipantEntry>& wire_record(std::type_identity<VoiceParticipantEntry>);

// How many per-room requests the fallback has in flight at most.
inline constexpr std::size_t kRoomCountFallbackLanes = 8;

// The delivery service's answers (the seams tests replace).
using RoomCountsLookup =
    std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::LivekitRoomCount>>>(std::vector<std::string> rooms)>;
using ParticipantsLookup =
    std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::ResolvedIdentity>>>(std::string room)>;
using DirectoryLookup =
    std::function<boost::asio::awaitable<core::CoreResult<std::vector<core::UserWire>>>(std::vector<std::string> user_ids)>;

// One count per requested id, in request order (a repeated id answered again); a later count
// of a room replaces an earlier one, a room the service did not name counts 0.
std::vector<VoiceRoomCount> counts_in_request_order(const std::vector<std::string>& requested,
                                                    const std::vector<core::LivekitRoomCount>& counts);

// Never fails: a failed batched request is logged and each distinct room is counted from its
// participant list (a room whose list fails counts 0).
boost::asio::awaitable<std::vector<VoiceRoomCount>> list_voice_room_counts_with(std::vector<std::string> channel_ids,
                                                                                RoomCountsLookup batched,
                                                                                ParticipantsLookup participants);
boost::asio::awaitable<std::vector<VoiceRoomCount>> list_voice_room_counts(std::shared_ptr<core::AppState> state,
                                                                           std::vector<std::string> channel_ids);

// The service's participants as the voice sessions name them, without avatars.
std::vector<VoiceParticipantEntry> voice_participant_entries(const std::vector<core::ResolvedIdentity>& participants);

boost::asio::awaitable<core::CoreResult<std::vector<VoiceParticipantEntry>>> list_voice_participants_with(
    std::string channel_id, ParticipantsLookup participants, DirectoryLookup directory);
boost::asio::awaitable<core::CoreResult<std::vector<VoiceParticipantEntry>>> list_voice_participants(
    std::shared_ptr<core::AppState> state, std::string channel_id);

}  // namespace venlox::engine::realtime
