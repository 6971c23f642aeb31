// A group's channels and channel categories, their order, and each user's channel mutes.
// Only a group's administrators change its layout; a body that names the caller must name
// the signer; ids come from the request and may be taken only once.
#include <algorithm>

#include "ds_route_helpers.hpp"
#include "venlox/core/ds/channel_calls.hpp"
#include "venlox/testbed/room_events.hpp"
#include "venlox/testbed/routes.hpp"

namespace venlox::testbed {

namespace {

using namespace ds_routes;

// One refusal for both helpers below, so a caller who is no admin gets the same answer whether the
// body names a group or only a channel.
Response admins_only() { return forbidden("only group admins can change channels"); }

bool is_channel_of_a_group(const DsWorld& world, std::string_view id) { return group_of_channel(world, id) != nullptr; }

// Looks through the categories of every group, not just the caller's, so a category id is unique
// across the whole world while it is in use. Deleting a category frees its id.
bool category_id_taken(const DsWorld& world, std::string_view id) {
  for (const auto& [gid, group] : world.groups) {
    for (const auto& category : group.categories) {
      if (category.id == id) return true;
    }
  }
  return false;
}

// Returns a pointer into the group's channel vector, or null when the id is not there. Adding or
// erasing channels can invalidate it, so use it before the list changes.
core::ChannelWire* find_channel(DsGroup& group, std::string_view channel_id) {
  for (auto& channel : group.channels) {
    if (channel.id == channel_id) return &channel;
  }
  return nullptr;
}

// An unknown id gives `group.categories.end()`, so callers compare with the end of that same
// group's vector. The iterator form lets them erase at the result directly.
std::vector<core::ChannelCategoryWire>::iterator find_category(DsGroup& group, std::string_view category_id) {
  return std::find_if(group.categories.begin(), group.categories.end(),
                      [&](const core::ChannelCategoryWire& c) { return c.id == category_id; });
}

// The group named by the body, which the caller must administer.
std::expected<DsGroup*, Response> administered_group(const DsCaller& caller, DsWorld& world,
                                                     const std::string& group_id) {
  // An unknown group is refused before the admin check, since that check needs the group's record.
  // On success the pointer refers to the stored group, and edits through it change the world.
  auto found = world.groups.find(group_id);
  if (found == world.groups.end()) return std::unexpected(not_found("no such group"));
  if (!is_group_admin(found->second, caller.user_id)) return std::unexpected(admins_only());
  return &found->second;
}

// The group of the channel, which the caller must administer.
std::expected<DsGroup*, Response> administered_channel_group(const DsCaller& caller, DsWorld& world,
                                                             std::string_view channel_id) {
  // For bodies that carry a channel id but no group id: the group is derived from the channel, and
  // the admin check is made against that group.
  DsGroup* group = group_of_channel(world, channel_id);
  if (!group) return std::unexpected(not_found("no such channel"));
  if (!is_group_admin(*group, caller.user_id)) return std::unexpected(admins_only());
  return group;
}

// All checks come before the first write, so a refused request leaves neither a channel nor a
// conversation behind. The new channel goes last in the group's list.
Response create_channel(const DsCaller& caller, const core::CreateChannelRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.creator_id, "creator_id")) return *refused;
  auto group = administered_group(caller, world, body.group_id);
  if (!group) return std::move(group.error());
  // The id must differ from every group's id as well as every channel's, in all groups.
  if (is_channel_of_a_group(world, body.id) || world.groups.contains(body.id)) return conflict("channel id taken");
  // The category is optional, but when given it must be one of this group's own; a category of
  // another group counts as not found.
  if (body.category_id && find_category(**group, *body.category_id) == (*group)->categories.end()) {
    return not_found("no such category in the group");
  }
  core::ChannelWire channel{.id = body.id,
                            .group_id = body.group_id,
                            .name = body.name,
                            .description = body.description,
                            .channel_type = body.channel_type,
                            .category_id = body.category_id};
  (*group)->channels.push_back(channel);
  // Like the group's first channels, a channel is a conversation of its own (sharing the
  // group's MLS group): its members catch up on it and send into it.
  world.conversations[body.id] = DsConversation{.id = body.id, .kind = "channel", .group_id = body.group_id};
  return record_response(channel);
}

// A partial update: a field absent from the body keeps its stored value, and the answer carries
// the values after the change. Type and category are not touched here.
Response update_channel(const DsCaller& caller, const core::UpdateChannelRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_channel_group(caller, world, body.channel_id);
  if (!group) return std::move(group.error());
  // The dereference relies on the group having been found through this same channel id, so its
  // list holds the channel.
  core::ChannelWire& channel = *find_channel(**group, body.channel_id);
  if (body.name) channel.name = *body.name;
  if (body.description) channel.description = *body.description;
  return record_response(core::UpdatedChannel{.status = "ok",
                                              .id = channel.id,
                                              .group_id = channel.group_id,
                                              .name = channel.name,
                                              .description = channel.description,
                                              .channel_type = channel.channel_type});
}

Response delete_channel(const DsCaller& caller, const core::DeleteChannelRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_channel_group(caller, world, body.channel_id);
  if (!group) return std::move(group.error());
  std::erase_if((*group)->channels, [&](const core::ChannelWire& c) { return c.id == body.channel_id; });
  world.conversations.erase(body.channel_id);
  // Mutes are kept per user and by channel id alone, so every user's directory is swept. A mute
  // left behind would apply to a later channel created with the same id, which is free again after
  // the deletion.
  for (auto& [user, directory] : world.directories) std::erase(directory.channel_mutes, body.channel_id);
  return no_content();
}

// The channel takes place `position` among the channels of its destination (the category,
// or those without one); past the end it goes last there.
Response move_channel(const DsCaller& caller, const core::MoveChannelRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_group(caller, world, body.group_id);
  if (!group) return std::move(group.error());
  auto& channels = (*group)->channels;
  auto moving = std::find_if(channels.begin(), channels.end(),
                             [&](const core::ChannelWire& c) { return c.id == body.channel_id; });
  if (moving == channels.end()) return not_found("no such channel in the group");
  // Checked before the channel is taken out, because a refusal after the erase would lose it.
  if (body.category_id && find_category(**group, *body.category_id) == (*group)->categories.end()) {
    return not_found("no such category in the group");
  }
  // Copied out first, since the erase destroys the element and invalidates `moving`. The positions
  // below are therefore counted without the moved channel.
  core::ChannelWire channel = *moving;
  channels.erase(moving);
  channel.category_id = body.category_id;
  // All categories share one vector, so the place within the destination must be turned into a
  // place in the whole list. With B in category x and A, C, D in none, stored as A, B, C, D,
  // moving A to position 1 of none leaves B, C, D; B is skipped, C counts as 0, D as 1, and the
  // result is B, C, A, D.
  std::uint32_t seen = 0;
  auto at = channels.end();
  // Stays at the end of the list when the destination has no channels, so the channel is then
  // appended whatever position was asked for.
  auto after_last = channels.end();
  for (auto it = channels.begin(); it != channels.end(); ++it) {
    // Two empty optionals compare equal, so a body without a category selects the channels that
    // have none.
    if (it->category_id != body.category_id) continue;
    if (seen++ == body.position) {
      at = it;
      break;
    }
    // Remembers the spot just behind the last destination channel seen, used when `position` is
    // past the end.
    after_last = std::next(it);
  }
  channels.insert(at != channels.end() ? at : after_last, std::move(channel));
  return no_content();
}

Response create_category(const DsCaller& caller, const core::CreateChannelCategoryRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_group(caller, world, body.group_id);
  if (!group) return std::move(group.error());
  if (category_id_taken(world, body.id)) return conflict("category id taken");
  core::ChannelCategoryWire category{.id = body.id, .group_id = body.group_id, .name = body.name};
  (*group)->categories.push_back(category);
  return record_response(category);
}

// Only the name changes. Channels refer to their category by id, so none of them needs an update.
Response rename_category(const DsCaller& caller, const core::RenameChannelCategoryRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_group(caller, world, body.group_id);
  if (!group) return std::move(group.error());
  auto category = find_category(**group, body.category_id);
  if (category == (*group)->categories.end()) return not_found("no such category in the group");
  category->name = body.name;
  return no_content();
}

// The category's channels stay, without a category.
Response delete_category(const DsCaller& caller, const core::DeleteChannelCategoryRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_group(caller, world, body.group_id);
  if (!group) return std::move(group.error());
  auto category = find_category(**group, body.category_id);
  if (category == (*group)->categories.end()) return not_found("no such category in the group");
  (*group)->categories.erase(category);
  // Channels keep their places in the list and only lose the reference; otherwise they would name
  // a category that no longer exists. The comparison uses the body's id because the erase has
  // invalidated `category`.
  for (auto& channel : (*group)->channels) {
    if (channel.category_id == body.category_id) channel.category_id.reset();
  }
  return no_content();
}

Response move_category(const DsCaller& caller, const core::MoveChannelCategoryRequest& body, DsWorld& world) {
  if (auto refused = check_named_caller(caller, body.requester_id, "requester_id")) return *refused;
  auto group = administered_group(caller, world, body.group_id);
  if (!group) return std::move(group.error());
  auto& categories = (*group)->categories;
  auto category = find_category(**group, body.category_id);
  if (category == categories.end()) return not_found("no such category in the group");
  core::ChannelCategoryWire moving = *category;
  categories.erase(category);
  // The position counts the categories left after the removal and is capped at their number. From
  // A, B, C, moving A to 1 gives B, A, C; moving it to 9 is capped to 2 and gives B, C, A.
  const std::size_t at = std::min<std::size_t>(body.position, categories.size());
  categories.insert(categories.begin() + static_cast<std::ptrdiff_t>(at), std::move(moving));
  return no_content();
}

// A user mutes channels of the groups they are in; muting twice keeps one mute. The user's
// devices are told when the set changed.
Response set_channel_muted(const DsCaller& caller, const core::SetChannelMutedRequest& body, DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  const DsGroup* group = group_of_channel(world, body.channel_id);
  if (!group) return not_found("no such channel");
  // Membership is enough here, unlike the layout routes, because a mute changes only the caller's
  // own directory.
  if (!group_member(*group, caller.user_id)) return forbidden("not a member of the channel's group");
  // The index operator creates the caller's directory when there is none yet, so a first mute
  // needs no earlier setup.
  auto& mutes = world.directories[caller.user_id].channel_mutes;
  const bool muted = std::find(mutes.begin(), mutes.end(), body.channel_id) != mutes.end();
  Response answer = no_content();
  // Asking for the state already in force succeeds without a write or an event, which also keeps
  // the list free of duplicates.
  if (body.muted == muted) return answer;
  if (body.muted) mutes.push_back(body.channel_id);
  else std::erase(mutes, body.channel_id);
  answer.room_events.push_back(channel_mutes_changed_event(caller.user_id));
  return answer;
}

Response read_channel_mutes(const DsCaller& caller, const core::UserIdRequest& body, const DsWorld& world) {
  if (auto refused = check_acting_user(caller, body.user_id)) return *refused;
  core::ChannelMutesResponse answer;
  // The world is const here, so a lookup replaces the index operator; a user without a directory
  // gets an empty list instead of a new entry.
  if (auto found = world.directories.find(caller.user_id); found != world.directories.end()) {
    answer.channel_ids = found->second.channel_mutes;
  }
  return record_response(answer);
}

}  // namespace

// Each handler goes through `signed_route` because its checks rest on the `DsCaller` it is given,
// not on an id from the body. Reading the mutes is a POST too, as its user id comes in the body.
void register_channel_routes(RouteTable& routes) {
  routes.add("POST", std::string(core::kCreateChannelPath), signed_route(create_channel));
  routes.add("POST", std::string(core::kUpdateChannelPath), signed_route(update_channel));
  routes.add("POST", std::string(core::kDeleteChannelPath), signed_route(delete_channel));
  routes.add("POST", std::string(core::kMoveChannelPath), signed_route(move_channel));
  routes.add("POST", std::string(core::kCreateChannelCategoryPath), signed_route(create_category));
  routes.add("POST", std::string(core::kRenameChannelCategoryPath), signed_route(rename_category));
  routes.add("POST", std::string(core::kDeleteChannelCategoryPath), signed_route(delete_category));
  routes.add("POST", std::string(core::kMoveChannelCategoryPath), signed_route(move_category));
  routes.add("POST", std::string(core::kSetChannelMutedPath), signed_route(set_channel_muted));
  routes.add("POST", std::string(core::kReadChannelMutesPath), signed_route(read_channel_mutes));
}

}  // namespace venlox::testbed
