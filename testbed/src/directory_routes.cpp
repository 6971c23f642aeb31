// The directory: what a user belongs to, a group and its lists, users by id, name or address, the
// custom emoji of the caller's groups, and the ids of the user's conversations.
#include <algorithm>
#include <set>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/directory_conversations_call.hpp"
#include "venlox/testbed/dm_world.hpp"
#include "venlox/testbed/routes.hpp"
#include "venlox/testbed/sign_in.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// Elements are moved, and since more is taken by value a caller can pass a function's result
// directly. What into already held stays in front.
template <class T>
void append(std::vector<T>& into, std::vector<T> more) {
  into.insert(into.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// Gathers the user's starting state in one answer. Membership is found by scanning the groups, and
// the role sent with a group is the one on this user's own member row.
Response directory_bootstrap(const DsCaller& caller, const core::UserIdRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const std::string user_id = body.user_id.value_or(caller.user_id);
  core::DirectoryBootstrapResponse answer;
  for (const auto& [id, group] : world.groups) {
    if (const auto* member = group_member(group, user_id)) {
      answer.groups.push_back({.group = group.group, .channels = group.channels, .role = member->role,
                               .categories = group.categories});
    }
  }
  // The two calls split the user's DMs by whether their member row has an accepted_at, so a DM
  // lands in one list or the other, not both.
  answer.dms = dms_of(world, user_id, true);
  answer.dm_requests = dms_of(world, user_id, false);
  answer.blocks = blocks_of(world, user_id);
  if (auto found = world.directories.find(user_id); found != world.directories.end()) {
    const DsDirectory& dir = found->second;
    answer.preferences = dir.preferences;
  }
  answer.pending_invites = pending_invites_of(world, user_id);
  return record_response(answer);
}

// Every list is empty unless the caller is a member; emoji and invites only when asked.
// Asked by a channel's id, it answers for the channel's group and names that group.
// Invites, links and join requests come from their records: links to admins only, every
// request of the group to admins, and anyone else (a non-member too) their own requests.
Response directory_group(const DsCaller& caller, const core::DirectoryGroupRequest& body, const DsWorld& world,
                         std::chrono::system_clock::time_point now) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::DirectoryGroupResponse answer{.group_id = body.group_id};
  const DsGroup* found = nullptr;
  // A group id takes precedence: the channel lookup runs when no group has the id. For channel c1
  // of group g1 the answer's group_id changes from c1 to g1; when neither lookup finds anything it
  // stays the id asked for.
  if (auto by_id = world.groups.find(body.group_id); by_id != world.groups.end()) {
    found = &by_id->second;
  } else if ((found = group_of_channel(world, body.group_id))) {
    answer.group_id = found->group.id;
  }
  const core::GroupMemberWire* member = found ? group_member(*found, caller.user_id) : nullptr;
  // The two flags tell three cases apart: no such group is false and false, a group the caller is
  // not in is true and false, and a member gets true and true.
  answer.exists = found != nullptr;
  answer.authorized = member != nullptr;
  if (member) {
    const DsGroup& group = *found;
    answer.role = member->role;
    answer.group = group.group;
    // With role_only set, a member still gets the role and the group record; the lists stay empty
    // and their lookups are not run.
    if (!body.role_only) {
      answer.channels = group.channels;
      answer.categories = group.categories;
      answer.members = group.members;
      const bool admin = member->role == "admin";
      // Entries kept on the group itself come first, then those built from the records; the two
      // are joined without removing duplicates.
      answer.invite_links = group.invite_links;
      if (admin) append(answer.invite_links, invite_links_of(world, group.group.id, now));
      answer.join_requests = group.join_requests;
      append(answer.join_requests, join_requests_for(world, group.group.id, caller.user_id, admin));
      if (body.want_emoji) answer.emoji = group.emoji;
      if (body.want_invites) {
        answer.invites = group.invites;
        append(answer.invites, group_invites_of(world, group.group.id));
      }
    }
  } else if (found && !body.role_only) {
    answer.join_requests = join_requests_for(world, found->group.id, caller.user_id, false);
  }
  return record_response(answer);
}

// Addresses compare as sign-in compares them.
bool has_email(const DsWorld& world, const std::string& user_id, std::string_view typed) {
  auto account = world.accounts.find(user_id);
  return account != world.accounts.end() && account->second.email &&
         otp_address_key(*account->second.email) == otp_address_key(typed);
}

// Ids with no user are skipped, so the answer can be shorter than the request and can't be matched
// to it by position. An id given twice is answered twice.
Response directory_users(const DsCaller& caller, const core::DirectoryUsersRequest& body, const DsWorld& world) {
  core::DirectoryUsersResponse answer;
  for (const auto& id : body.user_ids) {
    auto found = world.users.find(id);
    if (found != world.users.end()) answer.users.push_back(found->second);
  }
  if (body.identifier) {
    // One user is tested on id, username and address before the next is looked at, so when two
    // users match on different fields the first in iteration order is answered.
    for (const auto& [id, user] : world.users) {
      if (id == *body.identifier || user.username == *body.identifier || has_email(world, id, *body.identifier)) {
        answer.users.push_back(user);
        break;
      }
    }
  }
  // A block in either direction counts, and the answer doesn't say which of the two users made it.
  for (const auto& id : body.block_check) {
    if (users_block_each_other(world, caller.user_id, id)) answer.blocked.push_back(id);
  }
  return record_response(answer);
}

Response read_emoji(const DsCaller& caller, const core::EmojiReadRequest& body, const DsWorld& world) {
  core::EmojiReadResponse answer;
  if (body.want_usable) {
    for (const auto& [id, group] : world.groups) {
      if (!group_member(group, caller.user_id)) continue;
      answer.usable.insert(answer.usable.end(), group.emoji.begin(), group.emoji.end());
    }
  }
  for (const auto& hash : body.content_hashes) {
    auto found = world.emoji_objects.find(hash);
    if (found != world.emoji_objects.end()) answer.objects.push_back(found->second);
  }
  return record_response(answer);
}

// The user's group and direct-message conversations, from the groups they are a member of,
// their direct-message channels and the MLS rosters; and, when a second user is named, a
// direct message the two share.
Response directory_conversations(const DsCaller& caller, const core::DirectoryConversationsRequest& body,
                                 const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const std::string user_id = body.user_id.value_or(caller.user_id);
  // Sets, because the same id can come from two sources: a DM made by create_dm is both a DM
  // channel and a conversation.
  std::set<std::string> groups;
  std::set<std::string> dms;
  std::set<std::string> shared_dms;
  for (const auto& [id, group] : world.groups) {
    if (group_member(group, user_id)) groups.insert(id);
  }
  // Only accepted DMs come from here, but one still waiting as a request is added by the roster
  // scan below if the user is on its roster.
  for (const auto& dm : dms_of(world, user_id, true)) {
    dms.insert(dm.id);
    if (body.dm_with_user_id && dm_member(dm, *body.dm_with_user_id)) shared_dms.insert(dm.id);
  }
  for (const auto& [id, conversation] : world.conversations) {
    if (conversation.kind == "channel" || !roster_member(conversation, user_id)) continue;
    (conversation.kind == "dm" ? dms : groups).insert(id);
    if (conversation.kind == "dm" && body.dm_with_user_id && roster_member(conversation, *body.dm_with_user_id)) {
      shared_dms.insert(id);
    }
  }
  core::DirectoryConversationsResponse answer{.group_ids = {groups.begin(), groups.end()},
                                              .dm_ids = {dms.begin(), dms.end()},
                                              .dm_with = std::nullopt};
  // The set is ordered, so with several shared DMs the smallest id is given: from d2 and d7 it is
  // d2. With none, dm_with stays empty.
  if (!shared_dms.empty()) answer.dm_with = *shared_dms.begin();
  return record_response(answer);
}

}  // namespace

void register_directory_routes(RouteTable& routes) {
  routes.add("POST", "/v1/directory/bootstrap", signed_route(directory_bootstrap));
  // Authenticates and reads the body itself, since directory_group needs the current time as a
  // fourth argument. Authentication comes first, so a request that fails it is refused whatever
  // its body holds.
  routes.add("POST", "/v1/directory/group", [](const Request& request, ServerState& state) -> Response {
    auto caller = authenticate_device(request, state.ds, state.clock.now());
    if (!caller) return std::move(caller.error());
    auto body = ds_routes::read_request<core::DirectoryGroupRequest>(request);
    if (!body) return std::move(body.error());
    return directory_group(*caller, *body, state.ds, state.clock.now());
  });
  routes.add("POST", "/v1/directory/users", signed_route(directory_users));
  routes.add("POST", "/v1/read/emoji", signed_route(read_emoji));
  routes.add("POST", std::string(core::kDirectoryConversationsPath), signed_route(directory_conversations));
}

}  // namespace venlox::testbed
