#pragma once
// Realtime rooms at the delivery service: the access token of a room with the address of
// its server, and participant identities resolved to users.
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

}  // namespace venlox::core
