// Per-group aliases: a member's name and picture in one group. A member sets their own; the
// member or one of the group's administrators resets it; members of a group read its
// aliases, and a user reads their own across groups.
#include <algorithm>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/alias_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// A given field replaces the stored one, an empty text clears it, an absent one stays. An
// alias left with neither a name nor a picture is dropped. Answers whether the alias changed.
bool apply_alias(DsGroup& group, const core::SetGroupAliasRequest& body) {
  auto& aliases = group.aliases;
  auto found = std::find_if(aliases.begin(), aliases.end(),
                            [&](const core::GroupAliasWire& a) { return a.user_id == body.user_id; });
  if (found == aliases.end()) {
    aliases.push_back({.group_id = group.group.id, .user_id = body.user_id, .display_name = {}, .avatar_url = {}});
    found = std::prev(aliases.end());
  }
  const core::GroupAliasWire before = *found;
  auto apply = [](std::optional<std::string>& stored, const std::optional<std::string>& given) {
    if (!given) return;
    if (given->empty()) stored.reset();
    else stored = *given;
  };
  apply(found->display_name, body.display_name);
  apply(found->avatar_url, body.avatar_url);
  const bool changed = found->display_name != before.display_name || found->avatar_url != before.avatar_url;
  if (!found->display_name && !found->avatar_url) aliases.erase(found);
  return changed;
}

// The members of each group whose aliases changed re-read them.
Response told_groups(const std::vector<std::string>& changed) {
  Response answer = no_content();
  for (const auto& group_id : changed) answer.room_events.push_back(group_aliases_changed_event(group_id));
  return answer;
}

// With a group: that group, which the user must be in. Without: every group the user is
// in now (groups joined later start without an alias).
Response set_alias(const DsCaller& caller, const core::SetGroupAliasRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  std::vector<std::string> changed;
  if (body.group_id) {
    auto found = world.groups.find(*body.group_id);
    if (found == world.groups.end()) return error_response(404, "not_found", "no such group");
    if (!group_member(found->second, caller.user_id)) return forbidden("not a member of the group");
    if (apply_alias(found->second, body)) changed.push_back(*body.group_id);
    return told_groups(changed);
  }
  for (auto& [id, group] : world.groups) {
    if (group_member(group, caller.user_id) && apply_alias(group, body)) changed.push_back(id);
  }
  return told_groups(changed);
}

Response reset_alias(const DsCaller& caller, const core::ResetGroupAliasRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto found = world.groups.find(body.group_id);
  if (found == world.groups.end()) return error_response(404, "not_found", "no such group");
  DsGroup& group = found->second;
  if (body.user_id != caller.user_id && !is_group_admin(group, caller.user_id)) {
    return forbidden("only group admins can reset another member's alias");
  }
  const auto dropped = std::erase_if(group.aliases, [&](const core::GroupAliasWire& a) { return a.user_id == body.user_id; });
  return told_groups(dropped > 0 ? std::vector<std::string>{body.group_id} : std::vector<std::string>{});
}

Response read_my_aliases(const DsCaller& caller, const core::UserIdRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::MyAliasesResponse answer;
  for (const auto& [id, group] : world.groups) {
    if (!group_member(group, caller.user_id)) continue;
    for (const auto& alias : group.aliases) {
      if (alias.user_id == caller.user_id) answer.aliases.push_back(alias);
    }
  }
  return record_response(answer);
}

// Only the group's members see its aliases; anyone else gets an empty, unauthorised answer.
Response read_group_aliases(const DsCaller& caller, const core::GroupAliasesRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::GroupAliasesResponse answer;
  auto found = world.groups.find(body.group_id);
  if (found != world.groups.end() && group_member(found->second, caller.user_id)) {
    answer.authorized = true;
    answer.aliases = found->second.aliases;
  }
  return record_response(answer);
}

}  // namespace

void register_alias_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kSetGroupAliasPath), signed_route(set_alias));
  routes.add("POST", std::string(core::kResetGroupAliasPath), signed_route(reset_alias));
  routes.add("POST", std::string(core::kReadMyAliasesPath), signed_route(read_my_aliases));
  routes.add("POST", std::string(core::kReadGroupAliasesPath), signed_route(read_group_aliases));
}

}  // namespace venlox::testbed
