// The account's read positions as the service keeps them: one sealed blob per user that it
// cannot read. Any device of the user fetches it; a save replaces it whole. The nonce and
// the sealed bytes must be base64, or nothing is stored.
#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response read_cursors(const DsCaller& caller, const core::ReadCursorsRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::ReadCursorsResponse answer;
  if (auto found = world.read_cursor_blobs.find(caller.user_id); found != world.read_cursor_blobs.end())
    answer.cursors = found->second;
  return record_response(answer);
}

Response save_read_cursors(const DsCaller& caller, const core::SaveReadCursorsRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
  if (!api::base64_decode(body.blob)) return bad_request("\"blob\" is not base64");
  core::EncryptedReadCursors saved{.nonce = body.nonce, .blob = body.blob};
  Response answer = json_response(200, {{"ok", true}});
  auto& kept = world.read_cursor_blobs[caller.user_id];
  if (kept == saved) return answer;
  kept = std::move(saved);
  // The user's other devices merge the new positions.
  answer.room_events.push_back(read_cursors_changed_event(caller.user_id));
  return answer;
}

}  // namespace

void register_read_cursor_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kReadCursorsPath), signed_route(read_cursors));
  routes.add("POST", std::string(core::kSaveReadCursorsPath), signed_route(save_read_cursors));
}

}  // namespace venlox::testbed
