#pragma once
// The sealed blobs the service keeps per user without reading them (the read positions, the
// verification decisions): any device of the user fetches its user's blob; a save replaces it
// whole, and only base64 is stored. A save that changes the blob tells the user's other
// devices with `changed`, so they sync.
#include <map>
#include <optional>
#include <string>

#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/read_cursor_calls.hpp"

namespace venlox::testbed::ds_routes {

using UserBlobs = std::map<std::string, core::EncryptedReadCursors>;

// The caller's blob, or the refusal of a body naming another user.
inline std::expected<std::optional<core::EncryptedReadCursors>, Response> read_user_blob(const DsCaller& caller,
                                                                                        const std::string& user_id,
                                                                                        const UserBlobs& blobs) {
  if (auto refused = check_acting_user(caller, user_id)) return std::unexpected(*refused);
  if (auto found = blobs.find(caller.user_id); found != blobs.end()) return found->second;
  return std::nullopt;
}

inline Response save_user_blob(const DsCaller& caller, const core::SaveReadCursorsRequest& body, UserBlobs& blobs,
                               RoomEvent changed) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
  if (!api::base64_decode(body.blob)) return bad_request("\"blob\" is not base64");
  core::EncryptedReadCursors saved{.nonce = body.nonce, .blob = body.blob};
  Response answer = json_response(200, {{"ok", true}});
  auto& kept = blobs[caller.user_id];
  if (kept == saved) return answer;
  kept = std::move(saved);
  answer.room_events.push_back(std::move(changed));
  return answer;
}

}  // namespace venlox::testbed::ds_routes
