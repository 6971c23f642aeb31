#pragma once
// Realtime rooms at the delivery service: the access token of a room with the address of
// its server, and participant identities resolved to users.
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/ds/typed_call.hpp"

namespace venlox::core {

struct LivekitTokenRequest {
  std::string room;
  std::optional<std::string> kind;  // "realtime" or "voice"
  std::optional<std::string> user_id;
  std::optional<std::string> device_id;
};
api::ordered_json to_json(const LivekitTokenRequest& request);

struct LivekitTokenResponse {
  std::string token;
  std::string url;
};
LivekitTokenResponse read_livekit_token_response(const api::JsonValue& value, bool& failed);

struct LivekitIdentitiesRequest {
  std::string room;
  std::vector<std::string> identities;
  std::optional<std::string> user_id;
};
api::ordered_json to_json(const LivekitIdentitiesRequest& request);

struct ResolvedIdentity {
  std::string identity;
  std::string user_id;
  std::string name;
  std::optional<std::string> kind;
  friend bool operator==(const ResolvedIdentity&, const ResolvedIdentity&) = default;
};
struct LivekitIdentitiesResponse {
  std::vector<ResolvedIdentity> identities;
};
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
