// A group's bots as the delivery service keeps them: each group's bots with their host
// devices and the group's bot cap. A bot is a member of its group (`is_bot`, role "member")
// on the group's MLS roster, and its hosts are its registered devices. The group's admins
// read the list (403 for anyone else); an admin deletes a bot (its membership, roster entry
// and devices go) or revokes one of its hosts through /v1/devices/revoke. Each change is
// told as {"type":"bots_changed","group_id"} in the group's room and kept in the
// `bot_changes` write log.
#include "bot_world.hpp"
#include "commit_framing.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/account_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

Response read_bots(const DsCaller& caller, const core::ListBotsRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  auto found = world.groups.find(body.group_id);
  if (found == world.groups.end()) return not_found("no such group");
  if (!is_group_admin(found->second, caller.user_id)) return forbidden("only group admins may list its bots");
  return record_response(core::ListBotsResponse{.bots = found->second.bots, .limit = found->second.bot_limit});
}

Response told_bots_changed(Response answer, const DsGroup& group) {
  answer.room_events.push_back(bots_changed_event(group.group.id));
  return answer;
}

Response delete_bot(const DsCaller& caller, const core::DeleteBotRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const BotPlace place = find_bot(world, body.bot_user_id);
  if (!place.bot) return not_found("no such bot");
  DsGroup& group = *place.group;
  if (!is_group_admin(group, caller.user_id)) return forbidden("only group admins may delete its bots");
  world.bot_changes.push_back({{"path", std::string(core::kBotsDeletePath)}, {"body", api::to_wire_json(body)}});
  for (const core::BotHostWire& host : place.bot->hosts) revoke_in_world(world, body.bot_user_id, host.device_id);
  std::erase_if(group.bots, [&](const core::BotWire& bot) { return bot.user_id == body.bot_user_id; });
  drop_member(world, group, body.bot_user_id);
  Response deleted = told_bots_changed(no_content(), group);
  deleted.room_removals = group_rooms_of(world, group, body.bot_user_id);
  return deleted;
}

}  // namespace

BotPlace find_bot(DsWorld& world, std::string_view bot_user_id) {
  for (auto& [id, group] : world.groups) {
    for (core::BotWire& bot : group.bots) {
      if (bot.user_id == bot_user_id) return BotPlace{.group = &group, .bot = &bot};
    }
  }
  return {};
}

std::optional<Response> revoke_bot_device(const DsCaller& caller, const core::RevokeDeviceRequest& body,
                                          DsWorld& world) {
  const BotPlace place = find_bot(world, *body.user_id);
  if (!place.bot || !ds_routes::is_group_admin(*place.group, caller.user_id)) return std::nullopt;
  auto host = std::ranges::find(place.bot->hosts, body.device_id, &core::BotHostWire::device_id);
  if (host == place.bot->hosts.end() || host->revoked_at) {
    return json_response(200, api::to_wire_json(core::DeviceRevokedAnswer{.status = "not_found"}));
  }
  world.bot_changes.push_back({{"path", "/v1/devices/revoke"}, {"body", api::to_wire_json(body)}});
  host->revoked_at = api::now_rfc3339();
  revoke_in_world(world, *body.user_id, body.device_id);
  const core::DeviceRevokedAnswer answer{.status = "ok", .device_name = host->device_name};
  return told_bots_changed(json_response(200, api::to_wire_json(answer)), *place.group);
}

namespace {

// The leaves one device holds in a group's tree as its members last published it: what a test
// reads to see a device join or leave the group without holding any of its secrets.
Response group_leaves(const Request& request, ServerState& state) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("conversation_id") || !body["conversation_id"].is_string() ||
      !body.contains("identity") || !body["identity"].is_string()) {
    return bad_request("{\"conversation_id\", \"identity\"} are texts");
  }
  auto found = state.ds.conversations.find(body["conversation_id"].get<std::string>());
  if (found == state.ds.conversations.end() || found->second.generations.empty()) return not_found("no such group");
  const DsGeneration& newest = found->second.generations.back();
  if (!newest.group_info || !newest.group_info->group_info) return not_found("no published group info");
  auto leaves = leaves_of_identity(*newest.group_info->group_info, body["identity"].get<std::string>());
  if (!leaves) return bad_request(leaves.error());
  Response answer = json_response(200, {{"generation", newest.generation},
                                        {"epoch", newest.group_info->epoch},
                                        {"leaves", *leaves}});
  answer.world_read_only = true;
  return answer;
}

}  // namespace

void register_bot_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kReadBotsPath), signed_route(read_bots));
  routes.add("POST", std::string(core::kBotsDeletePath), signed_route(delete_bot));
  routes.add("POST", "/_test/ds/group-leaves", group_leaves);
}

}  // namespace venlox::testbed
