// Groups as the delivery service administers them: creation (with the default channels
// whose ids the client sends), settings, deletion, members' roles, removal, leaving, and
// the look-up by slug. The service checks what the client leaves to it: a body that names
// the caller names the signer, only administrators change the group or other members, ids
// are the client's (409 when taken, 404 when unknown). Every change of who is a member
// bumps the group's membership_version and follows on the group's MLS roster; a member who
// is removed or leaves is taken out of the group's rooms on the room server.
#include <algorithm>
#include <cctype>

#include "bot_world.hpp"
#include "ds_route_helpers.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/ds/group_calls.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

core::GroupMemberWire* member_in(DsGroup& group, std::string_view user_id) {
  for (auto& m : group.members) {
    if (m.user_id == user_id) return &m;
  }
  return nullptr;
}

bool is_conversation_or_channel_id(const DsWorld& world, const std::string& id) {
  if (world.conversations.contains(id)) return true;
  for (const auto& [group_id, group] : world.groups) {
    for (const auto& channel : group.channels) {
      if (channel.id == id) return true;
    }
  }
  return false;
}

// Lower case letters and digits; every run of anything else becomes one hyphen, none at
// either end.
std::string slug_of(std::string_view name) {
  std::string out;
  bool pending_hyphen = false;
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) {
      if (pending_hyphen && !out.empty()) out.push_back('-');
      pending_hyphen = false;
      out.push_back(static_cast<char>(std::tolower(c)));
    } else {
      pending_hyphen = true;
    }
  }
  return out;
}

bool slug_taken(const DsWorld& world, const std::string& slug) {
  return std::any_of(world.groups.begin(), world.groups.end(),
                     [&](const auto& entry) { return entry.second.slug == slug; });
}

// The name's slug, numbered when another group bears it; the id's when the name has none.
std::string free_slug(const DsWorld& world, const std::string& name, const std::string& id) {
  std::string base = slug_of(name);
  if (base.empty()) base = slug_of(id);
  std::string slug = base;
  for (int n = 2; slug_taken(world, slug); ++n) slug = base + "-" + std::to_string(n);
  return slug;
}

core::GroupMemberWire new_group_member(const DsWorld& world, const std::string& user_id, std::string role) {
  core::GroupMemberWire member{.user_id = user_id, .role = std::move(role), .joined_at = api::now_rfc3339()};
  if (auto user = world.users.find(user_id); user != world.users.end()) {
    member.username = user->second.username;
    member.preferred_name = user->second.preferred_name;
    member.avatar_url = user->second.avatar_url;
    member.is_bot = user->second.is_bot;
  }
  return member;
}

}  // namespace

// Every participant the user's tokens put into the group's rooms (its own and its channels'):
// a member who is gone must leave the calls and the group's notices at once, not when a
// key they no longer get shuts them out.
std::vector<RoomRemoval> group_rooms_of(const DsWorld& world, const DsGroup& group, const std::string& user_id) {
  std::vector<RoomRemoval> out;
  for (const auto& [identity, room] : world.identity_rooms) {
    const auto issued = world.room_identities.find(identity);
    if (issued == world.room_identities.end() || issued->second.user_id != user_id) continue;
    const bool groups_room = room == group.group.id || std::ranges::any_of(group.channels, [&](const core::ChannelWire& c) {
                               return c.id == room;
                             });
    if (groups_room) out.push_back(RoomRemoval{.room = room, .identity = identity});
  }
  return out;
}

// The member leaves the group's MLS roster too, so that the next reconcile drops their leaves.
void drop_member(DsWorld& world, DsGroup& group, const std::string& user_id) {
  std::erase_if(group.members, [&](const core::GroupMemberWire& m) { return m.user_id == user_id; });
  if (std::find(group.departed.begin(), group.departed.end(), user_id) == group.departed.end()) {
    group.departed.push_back(user_id);
  }
  ++group.membership_version;
  if (auto home = world.conversations.find(group.group.id); home != world.conversations.end()) {
    std::erase_if(home->second.roster, [&](const DsRosterMember& m) { return m.user_id == user_id; });
  }
}

namespace {

Response create_group(const DsCaller& caller, const core::CreateGroupRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.owner_id)) return *refused;
  if (body.id.empty()) return bad_request("\"id\" is a non-empty text");
  if (world.groups.contains(body.id) || world.conversations.contains(body.id)) return conflict("group id taken");
  const std::string& owner = caller.user_id;
  for (const auto* channel_id : {&body.default_text_channel_id, &body.default_voice_channel_id}) {
    if (!*channel_id) continue;
    if (channel_id->value().empty()) return bad_request("a default channel id is a non-empty text");
    if (is_conversation_or_channel_id(world, **channel_id) || **channel_id == body.id) return conflict("channel id taken");
  }
  if (body.default_text_channel_id && body.default_text_channel_id == body.default_voice_channel_id) {
    return conflict("channel id taken");
  }

  DsGroup group;
  group.group = core::GroupWire{.id = body.id,
                                .name = body.name,
                                .description = body.description,
                                .owner_id = owner,
                                .created_at = body.created_at};
  group.slug = free_slug(world, body.name, body.id);
  group.members.push_back(new_group_member(world, owner, "admin"));
  group.membership_version = 1;
  DsConversation home{.id = body.id, .kind = "group"};
  home.roster.push_back(DsRosterMember{.user_id = owner, .member_since = api::now_rfc3339()});
  world.conversations[body.id] = std::move(home);
  auto add_channel = [&](const std::optional<std::string>& id, const char* name, const char* type) {
    if (!id) return;
    group.channels.push_back(core::ChannelWire{
        .id = *id, .group_id = body.id, .name = name, .description = std::nullopt, .channel_type = type,
        .category_id = std::nullopt});
    world.conversations[*id] = DsConversation{.id = *id, .kind = "channel", .group_id = body.id};
  };
  add_channel(body.default_text_channel_id, "General", "text");
  add_channel(body.default_voice_channel_id, "Voice Chat", "voice");
  world.groups[body.id] = std::move(group);
  return no_content();
}

// The group of the request and the requester's admin standing, or the refusal.
std::expected<DsGroup*, Response> admin_group(const DsCaller& caller, const std::optional<std::string>& requester_id,
                                              const std::string& group_id, DsWorld& world) {
  if (auto refused = check_acting_user(caller, requester_id)) return std::unexpected(*refused);
  auto found = world.groups.find(group_id);
  if (found == world.groups.end()) return std::unexpected(not_found("no such group"));
  if (!is_group_admin(found->second, caller.user_id)) return std::unexpected(forbidden("only group admins may do that"));
  return &found->second;
}

Response update_group(const DsCaller& caller, const core::UpdateGroupRequest& body, DsWorld& world) {
  auto group = admin_group(caller, body.requester_id, body.group_id, world);
  if (!group) return std::move(group.error());
  core::GroupWire& record = (*group)->group;
  if (body.name) record.name = *body.name;
  if (body.description) record.description = *body.description;
  return json_response(200, api::to_wire_json(core::UpdatedGroup{.status = "ok",
                                                                  .id = record.id,
                                                                  .name = record.name,
                                                                  .description = record.description,
                                                                  .owner_id = record.owner_id,
                                                                  .created_at = record.created_at}));
}

// The group goes with its channels and members, and so do their conversations.
Response delete_group(const DsCaller& caller, const core::DeleteGroupRequest& body, DsWorld& world) {
  auto group = admin_group(caller, body.requester_id, body.group_id, world);
  if (!group) return std::move(group.error());
  const std::string id = body.group_id;
  std::erase_if(world.conversations, [&](const auto& entry) {
    return entry.first == id || entry.second.group_id == id;
  });
  world.groups.erase(id);
  return no_content();
}

Response set_member_role(const DsCaller& caller, const core::SetMemberRoleRequest& body, DsWorld& world) {
  auto group = admin_group(caller, body.requester_id, body.group_id, world);
  if (!group) return std::move(group.error());
  if (body.role != "admin" && body.role != "member") return bad_request("role is \"admin\" or \"member\"");
  auto* target = member_in(**group, body.user_id);
  if (!target) return not_found("not a member of this group");
  target->role = body.role;
  return no_content();
}

// An administrator removes anyone; a member only themselves.
Response remove_member(const DsCaller& caller, const core::RemoveMemberRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.requester_id)) return *refused;
  auto found = world.groups.find(body.group_id);
  if (found == world.groups.end()) return not_found("no such group");
  DsGroup& group = found->second;
  if (!member_in(group, caller.user_id)) return forbidden("not a member of this group");
  if (body.user_id != caller.user_id && !is_group_admin(group, caller.user_id)) {
    return forbidden("only group admins may remove other members");
  }
  if (!member_in(group, body.user_id)) return not_found("not a member of this group");
  drop_member(world, group, body.user_id);
  Response removed = no_content();
  removed.room_removals = group_rooms_of(world, group, body.user_id);
  return removed;
}

Response leave_group(const DsCaller& caller, const core::LeaveGroupRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  auto found = world.groups.find(body.group_id);
  if (found == world.groups.end()) return not_found("no such group");
  if (!member_in(found->second, caller.user_id)) return not_found("not a member of this group");
  drop_member(world, found->second, caller.user_id);
  Response left = no_content();
  left.room_removals = group_rooms_of(world, found->second, caller.user_id);
  return left;
}

Response group_by_slug(const DsCaller&, const core::GroupBySlugRequest& body, const DsWorld& world) {
  core::GroupBySlugResponse answer;
  for (const auto& [id, group] : world.groups) {
    if (group.slug && *group.slug == body.slug) {
      answer.group = core::GroupPreview{.id = id, .name = group.group.name, .description = group.group.description};
      break;
    }
  }
  return record_response(answer);
}

}  // namespace

void register_group_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kGroupsCreatePath), signed_route(create_group));
  routes.add("POST", std::string(core::kGroupsUpdatePath), signed_route(update_group));
  routes.add("POST", std::string(core::kGroupsDeletePath), signed_route(delete_group));
  routes.add("POST", std::string(core::kMembersRolePath), signed_route(set_member_role));
  routes.add("POST", std::string(core::kMembersRemovePath), signed_route(remove_member));
  routes.add("POST", std::string(core::kGroupsLeavePath), signed_route(leave_group));
  routes.add("POST", std::string(core::kGroupBySlugPath), signed_route(group_by_slug));
}

}  // namespace venlox::testbed
