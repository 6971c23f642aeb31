// The account's verification decisions as the service keeps them: one sealed blob per user
// that it cannot read, like the read positions. Any device of the user fetches it; a save
// replaces it whole and tells the user's other devices, which then sync.
#include "user_blob_routes.hpp"
#include "venlox/core/ds/verification_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response read_verifications(const DsCaller& caller, const core::ReadCursorsRequest& body, const DsWorld& world) {
  auto held = read_user_blob(caller, body.user_id, world.verification_blobs);
  if (!held) return std::move(held.error());
  return record_response(core::VerificationsResponse{.verifications = std::move(*held)});
}

Response save_verifications(const DsCaller& caller, const core::SaveReadCursorsRequest& body, DsWorld& world) {
  // The user's other devices sync their decisions.
  return save_user_blob(caller, body, world.verification_blobs, verifications_changed_event(caller.user_id));
}

}  // namespace

void register_verification_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kReadVerificationsPath), signed_route(read_verifications));
  routes.add("POST", std::string(core::kSaveVerificationsPath), signed_route(save_verifications));
}

}  // namespace venlox::testbed
