// The account's verification decisions as the service keeps them: one sealed blob per user
// that it cannot read, like the read positions. Any device of the user fetches it; a save
// replaces it whole and tells the user's other devices, which then sync.
#include "ds_route_helpers.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/ds/verification_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response read_verifications(const DsCaller& caller, const core::ReadCursorsRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::VerificationsResponse answer;
  if (auto found = world.verification_blobs.find(caller.user_id); found != world.verification_blobs.end())
    answer.verifications = found->second;
  return record_response(answer);
}

Response save_verifications(const DsCaller& caller, const core::SaveReadCursorsRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  if (!api::base64_decode(body.nonce)) return bad_request("\"nonce\" is not base64");
  if (!api::base64_decode(body.blob)) return bad_request("\"blob\" is not base64");
  world.verification_blobs[caller.user_id] = core::EncryptedReadCursors{.nonce = body.nonce, .blob = body.blob};
  Response answer = json_response(200, {{"ok", true}});
  // The user's other devices sync their decisions.
  answer.room_events.push_back(verifications_changed_event(caller.user_id));
  return answer;
}

}  // namespace

void register_verification_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kReadVerificationsPath), signed_route(read_verifications));
  routes.add("POST", std::string(core::kSaveVerificationsPath), signed_route(save_verifications));
}

}  // namespace venlox::testbed
