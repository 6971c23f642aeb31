#pragma once
// Direct messages and blocks as the delivery service derives them from its records: who
// blocks whom, the DMs a user accepted and those still waiting as requests, the blocks a
// user placed. Every list a user reads follows from the records, never from a stored copy.
#include <string>
#include <string_view>
#include <vector>

#include "venlox/testbed/ds_world.hpp"

namespace venlox::testbed {

// True when either user blocked the other.
bool users_block_each_other(const DsWorld& world, std::string_view a, std::string_view b);

const core::DmMemberWire* dm_member(const core::DmChannelWire& dm, std::string_view user_id);

// The DM records the user is a member of, accepted (`accepted`) or still a request, newest
// first (by creation time, then the greater id).
std::vector<core::DmChannelWire> dms_of(const DsWorld& world, std::string_view user_id, bool accepted);

// The users `blocker_id` blocked, newest first, each with its username when the user is known.
std::vector<core::BlockedUserWire> blocks_of(const DsWorld& world, std::string_view blocker_id);

// A seeded DM listed for a user: the record is added when new, the user made a member when
// missing, and marked as having accepted it (at its creation time when the seed gives no
// time) or as not yet.
void seed_dm_for(DsWorld& world, const core::DmChannelWire& dm, const std::string& user_id, bool accepted);

}  // namespace venlox::testbed
