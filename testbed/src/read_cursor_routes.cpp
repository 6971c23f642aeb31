// The account's read positions as the service keeps them: one sealed blob per user that it
// cannot read. Any device of the user fetches it; a save replaces it whole. The nonce and
// the sealed bytes must be base64, or nothing is stored.
#include "user_blob_routes.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response read_cursors(const DsCaller& caller, const core::ReadCursorsRequest& body, const DsWorld& world) {
  auto held = read_user_blob(caller, body.user_id, world.read_cursor_blobs);
  if (!held) return std::move(held.error());
  return record_response(core::ReadCursorsResponse{.cursors = std::move(*held)});
}

Response save_read_cursors(const DsCaller& caller, const core::SaveReadCursorsRequest& body, DsWorld& world) {
  // The user's other devices merge the new positions.
  return save_user_blob(caller, body, world.read_cursor_blobs, read_cursors_changed_event(caller.user_id));
}

}  // namespace

void register_read_cursor_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kReadCursorsPath), signed_route(read_cursors));
  routes.add("POST", std::string(core::kSaveReadCursorsPath), signed_route(save_read_cursors));
}

}  // namespace venlox::testbed
