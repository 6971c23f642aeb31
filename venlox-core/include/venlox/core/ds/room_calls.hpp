#pragma once
// Realtime rooms at the delivery service: the access token of a room with the address of
// its server, participant identities resolved to users, and who is in a room without
// joining it (counts of many rooms at once, or one room's participants).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"
#include "venlox/core/ds/wire_records.hpp"

namespace venlox::core {

api::ordered_json to_json(const LivekitTokenRequest& request);

LivekitTokenResponse read_livekit_token_response(const api::JsonValue& value, bool& failed);

api::ordered_json to_json(const LivekitIdentitiesRequest& request);

LivekitIdentitiesResponse read_livekit_identities_response(const api::JsonValue& value, bool& failed);

// The answer's url unless it is empty or white space, else the configured room server.
std::string choose_room_url(const std::string& answer_url, const std::string& configured_url);

struct RoomAccess {
  std::string token;
  std::string url;
};
// POST /v1/livekit/token, class Write: the token and the room server to connect to.
asio::awaitable<CoreResult<RoomAccess>> fetch_livekit_token(std::shared_ptr<AppState> state, std::string room,
                                                            std::string kind);

// POST /v1/livekit/identities, class Write; an empty list is answered without a request.
asio::awaitable<CoreResult<std::vector<ResolvedIdentity>>> fetch_room_identities(std::shared_ptr<AppState> state,
                                                                                  std::string room,
                                                                                  std::vector<std::string> identities);

struct LivekitRoomCountsRequest {
  std::vector<std::string> rooms;
  std::string user_id;
};

struct LivekitRoomCount {
  std::string room;
  std::uint32_t count = 0;
};

struct LivekitRoomCountsResponse {
  std::vector<LivekitRoomCount> counts;
};

struct LivekitParticipantsRequest {
  std::string room;
  std::string user_id;
};

struct LivekitParticipantsResponse {
  std::vector<ResolvedIdentity> participants;
};

const api::WireRecord<LivekitRoomCountsRequest>& wire_record(std::type_identity<LivekitRoomCountsRequest>);
const api::WireRecord<LivekitRoomCount>& wire_record(std::type_identity<LivekitRoomCount>);
const api::WireRecord<LivekitRoomCountsResponse>& wire_record(std::type_identity<LivekitRoomCountsResponse>);
const api::WireRecord<LivekitParticipantsRequest>& wire_record(std::type_identity<LivekitParticipantsRequest>);
const api::WireRecord<LivekitParticipantsResponse>& wire_record(std::type_identity<LivekitParticipantsResponse>);

// POST /v1/livekit/room-counts: the counts the service knows of the rooms, in its order. A
// refusal is the service's status error.
asio::awaitable<CoreResult<std::vector<LivekitRoomCount>>> ds_livekit_room_counts(std::shared_ptr<AppState> state,
                                                                                  std::vector<std::string> rooms);

// POST /v1/livekit/participants: the room's participants, in the service's order. A refusal
// reads "ds_livekit_participants <status>: <body>".
asio::awaitable<CoreResult<std::vector<ResolvedIdentity>>> ds_livekit_participants(std::shared_ptr<AppState> state,
                                                                                   std::string room);

}  // namespace venlox::core
