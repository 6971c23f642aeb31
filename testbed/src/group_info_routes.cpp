// The published GroupInfo of a conversation's group: members keep the current epoch's
// signed GroupInfo here so a device without the group can rejoin by external commit. A
// GroupInfo that is older than the one kept, framed for another group or epoch, or ahead of
// the commit log is refused; the conversation-state read hands it out.
#include <fmt/format.h>

#include "commit_framing.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/core/ds/group_info_upload.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response publish_group_info(const DsCaller& caller, const core::GroupInfoUpload& body, DsWorld& world) {
  if (body.updated_by_device_id != caller.device_id) return forbidden("updated_by_device_id is not the signing device");
  auto framing = read_group_info_framing(body.group_info);
  if (!framing) return bad_request(fmt::format("group_info: {}", framing.error()));
  DsConversation* home = mls_home(world, body.conversation_id);
  if (home == nullptr) return error_response(404, "not_found", "no such conversation");
  if (!is_active_member(world, *home, caller.user_id, caller.device_id)) {
    return forbidden("not a member of the conversation");
  }
  const std::string group_id = mls_group_id_at(*home, body.generation);
  if (std::string_view(reinterpret_cast<const char*>(framing->group_id.data()), framing->group_id.size()) != group_id ||
      static_cast<std::int64_t>(framing->epoch) != body.epoch) {
    return bad_request("the GroupInfo is not the one of that group and epoch");
  }
  const std::int64_t current = current_generation(*home);
  if (body.generation < current) return error_response(409, "conflict", "a newer generation is published");
  if (body.generation > current) return error_response(409, "conflict", "that generation is not open");
  DsGeneration* generation = find_generation(*home, body.generation);
  if (generation == nullptr) {
    home->generations.push_back(DsGeneration{.generation = body.generation});
    generation = &home->generations.back();
  }
  if (body.epoch > generation_head(*generation)) {
    return error_response(409, "conflict", "the GroupInfo is ahead of the commit log");
  }
  if (generation->group_info && generation->group_info->epoch > body.epoch) {
    return error_response(409, "conflict", "a newer GroupInfo is published");
  }
  generation->group_info =
      core::GroupInfoState{.generation = body.generation, .epoch = body.epoch, .group_info = body.group_info};
  return no_content();
}

}  // namespace

void register_group_info_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kGroupInfoPath), signed_route(publish_group_info));
}

}  // namespace venlox::testbed
