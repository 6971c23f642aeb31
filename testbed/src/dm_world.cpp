/*
 * Answers questions about DMs and blocks by scanning the world's records, and seeds DMs straight
 * into them. A member's accepted_at decides whether a DM is theirs or still a request: dms_of
 * filters on it and seed_dm_for sets or clears it. The DM and block lists are returned as copies,
 * newest first.
 */
#include "venlox/testbed/dm_world.hpp"

#include <algorithm>
#include <tuple>

namespace venlox::testbed {

bool users_block_each_other(const DsWorld& world, std::string_view a, std::string_view b) {
  return std::ranges::any_of(world.blocks, [&](const DsBlock& block) {
    return (block.blocker_id == a && block.blocked_id == b) || (block.blocker_id == b && block.blocked_id == a);
  });
}

// The pointer leads into dm.members and holds until that list changes; null means not a member.
const core::DmMemberWire* dm_member(const core::DmChannelWire& dm, std::string_view user_id) {
  auto found = std::ranges::find(dm.members, user_id, &core::DmMemberWire::user_id);
  return found == dm.members.end() ? nullptr : &*found;
}

std::vector<core::DmChannelWire> dms_of(const DsWorld& world, std::string_view user_id, bool accepted) {
  std::vector<core::DmChannelWire> out;
  for (const auto& [id, dm] : world.dm_channels) {
    const auto* member = dm_member(dm, user_id);
    if (member && member->accepted_at.has_value() == accepted) out.push_back(dm);
  }
  // Two DMs created at the same time are ordered by descending id.
  std::ranges::stable_sort(out, [](const core::DmChannelWire& x, const core::DmChannelWire& y) {
    return std::tie(x.created_at, x.id) > std::tie(y.created_at, y.id);
  });
  return out;
}

std::vector<core::BlockedUserWire> blocks_of(const DsWorld& world, std::string_view blocker_id) {
  std::vector<core::BlockedUserWire> out;
  for (auto it = world.blocks.rbegin(); it != world.blocks.rend(); ++it) {
    if (it->blocker_id != blocker_id) continue;
    core::BlockedUserWire entry{.user_id = it->blocked_id, .blocked_at = it->blocked_at};
    if (auto user = world.users.find(it->blocked_id); user != world.users.end()) entry.username = user->second.username;
    out.push_back(std::move(entry));
  }
  return out;
}

// Seeding a second user under an existing dm.id adds them to the stored record and ignores the
// rest of the given dm. Acceptance already given keeps its time; a new one takes the DM's
// created_at.
void seed_dm_for(DsWorld& world, const core::DmChannelWire& dm, const std::string& user_id, bool accepted) {
  auto [record, added] = world.dm_channels.try_emplace(dm.id, dm);
  auto& members = record->second.members;
  auto member = std::ranges::find(members, user_id, &core::DmMemberWire::user_id);
  if (member == members.end()) member = members.insert(members.end(), core::DmMemberWire{.user_id = user_id});
  if (!accepted) {
    member->accepted_at.reset();
  } else if (!member->accepted_at) {
    member->accepted_at = record->second.created_at;
  }
}

}  // namespace venlox::testbed
