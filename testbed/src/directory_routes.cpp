// The directory: what a user belongs to, a group and its lists, users by id or name, and
// the custom emoji of the caller's groups.
#include "ds_route_helpers.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

const ordered_json* member_of(const DsGroup& group, std::string_view user_id) {
  for (const auto& m : group.members) {
    if (m.value("user_id", "") == user_id) return &m;
  }
  return nullptr;
}

ordered_json group_with_channels(const DsGroup& group, const ordered_json& member) {
  ordered_json out = group.group;
  out["channels"] = group.channels;
  out["role"] = member.value("role", "member");
  out["categories"] = group.categories;
  return out;
}

Response directory_bootstrap(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  const std::string user_id = text_or(body, "user_id", caller.user_id);
  ordered_json groups = ordered_json::array();
  for (const auto& [id, group] : world.groups) {
    if (const auto* member = member_of(group, user_id)) groups.push_back(group_with_channels(group, *member));
  }
  const DsDirectory empty;
  auto found = world.directories.find(user_id);
  const DsDirectory& dir = found == world.directories.end() ? empty : found->second;
  ordered_json out;
  out["groups"] = std::move(groups);
  out["dms"] = dir.dms;
  out["dm_requests"] = dir.dm_requests;
  out["pending_invites"] = dir.pending_invites;
  out["blocks"] = dir.blocks;
  out["preferences"] = dir.preferences ? ordered_json(*dir.preferences) : ordered_json(nullptr);
  return json_response(200, out);
}

Response directory_group(const DsCaller& caller, const json& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body)) return *refused;
  if (!body.contains("group_id") || !body["group_id"].is_string()) return bad_request("group_id is required");
  const std::string group_id = body["group_id"].get<std::string>();
  ordered_json out;
  out["group_id"] = group_id;
  auto found = world.groups.find(group_id);
  const ordered_json* member = found == world.groups.end() ? nullptr : member_of(found->second, caller.user_id);
  out["exists"] = found != world.groups.end();
  out["authorized"] = member != nullptr;
  out["role"] = member ? ordered_json((*member).value("role", "member")) : ordered_json(nullptr);
  out["group"] = member ? found->second.group : ordered_json(nullptr);
  for (const char* list : {"channels", "categories", "members", "invite_links", "join_requests"}) {
    out[list] = ordered_json::array();
  }
  if (member && !body.value("role_only", false)) {
    const DsGroup& group = found->second;
    out["channels"] = group.channels;
    out["categories"] = group.categories;
    out["members"] = group.members;
    out["invite_links"] = group.invite_links;
    out["join_requests"] = group.join_requests;
    if (body.value("want_emoji", false)) out["emoji"] = group.emoji;
    if (body.value("want_invites", false)) out["invites"] = group.invites;
  }
  return json_response(200, out);
}

bool blocks_between(const DsWorld& world, const std::string& a, const std::string& b) {
  auto blocked_by = [&](const std::string& who, const std::string& whom) {
    auto found = world.directories.find(who);
    if (found == world.directories.end()) return false;
    for (const auto& entry : found->second.blocks) {
      if (entry.value("user_id", "") == whom) return true;
    }
    return false;
  };
  return blocked_by(a, b) || blocked_by(b, a);
}

Response directory_users(const DsCaller& caller, const json& body, DsWorld& world) {
  ordered_json users = ordered_json::array();
  for (const auto& id : body.value("user_ids", json::array())) {
    if (!id.is_string()) return bad_request("user_ids holds texts");
    auto found = world.users.find(id.get<std::string>());
    if (found != world.users.end()) users.push_back(found->second);
  }
  if (body.contains("identifier") && body["identifier"].is_string()) {
    const std::string wanted = body["identifier"].get<std::string>();
    for (const auto& [id, user] : world.users) {
      if (id == wanted || user.value("username", "") == wanted) {
        users.push_back(user);
        break;
      }
    }
  }
  ordered_json blocked = ordered_json::array();
  for (const auto& id : body.value("block_check", json::array())) {
    if (id.is_string() && blocks_between(world, caller.user_id, id.get<std::string>())) blocked.push_back(id.get<std::string>());
  }
  return json_response(200, {{"users", std::move(users)}, {"blocked", std::move(blocked)}});
}

Response read_emoji(const DsCaller& caller, const json& body, DsWorld& world) {
  ordered_json usable = ordered_json::array();
  if (body.value("want_usable", false)) {
    for (const auto& [id, group] : world.groups) {
      if (!member_of(group, caller.user_id)) continue;
      for (const auto& e : group.emoji) usable.push_back(e);
    }
  }
  ordered_json objects = ordered_json::array();
  for (const auto& hash : body.value("content_hashes", json::array())) {
    if (!hash.is_string()) return bad_request("content_hashes holds texts");
    auto found = world.emoji_objects.find(hash.get<std::string>());
    if (found != world.emoji_objects.end()) objects.push_back(found->second);
  }
  return json_response(200, {{"usable", std::move(usable)}, {"objects", std::move(objects)}});
}

}  // namespace

void register_directory_routes(RouteTable& routes) {
  routes.add("POST", "/v1/directory/bootstrap", signed_route(directory_bootstrap));
  routes.add("POST", "/v1/directory/group", signed_route(directory_group));
  routes.add("POST", "/v1/directory/users", signed_route(directory_users));
  routes.add("POST", "/v1/read/emoji", signed_route(read_emoji));
}

}  // namespace venlox::testbed
