#pragma once
// Which claims of a group hold, computed from all its stored records each time: records are
// never edited, a withdrawal is a record of its own, and the admins are the group's current
// ones, so a revoke counts only while its poster is an admin.
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "venlox/api/json_fwd.hpp"
#include "venlox/engine/discord_claim/claim_records.hpp"

namespace venlox::engine::discord_claim {

struct GroupClaim {
  std::string claim_id;
  std::string discord_user_id;
  std::string user_id;
  std::int64_t claimed_at = 0;
  bool accepted = false;  // the earliest claim of its Discord user id
};

// {"claimId", "discordUserId", "userId", "claimedAt", "accepted"}, in this order.
api::ordered_json group_claim_json(const GroupClaim& claim);

// The current claims, grouped by Discord user id in byte order, each group by issue time,
// claim id and poster; the first of each group accepted. Independent of the records' order.
std::vector<GroupClaim> fold_claims(std::span<const ClaimRecord> records, const std::set<std::string>& admins,
                                    bool production);

}  // namespace venlox::engine::discord_claim
