/*
 * Turns a group's claim, unclaim and revoke records into the claims that still stand, with at most
 * one accepted per Discord account. fold_claims passes over the same records several times: first
 * it notes who posted each claim, then which claims are withdrawn, and only then does it filter
 * and sort the rest. An unclaim or revoke may therefore come before its claim in the input.
 */
#include "venlox/engine/discord_claim/claim_fold.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "venlox/api/json.hpp"
#include "venlox/api/wire_record.hpp"

namespace venlox::engine::discord_claim {

namespace {
constexpr api::WireField<GroupClaim> kGroupClaimFields[] = {
    api::field<&GroupClaim::claim_id>("claimId"), api::field<&GroupClaim::discord_user_id>("discordUserId"),
    api::field<&GroupClaim::user_id>("userId"), api::field<&GroupClaim::claimed_at>("claimedAt"),
    api::field<&GroupClaim::accepted>("accepted")};
constexpr api::WireRecord<GroupClaim> kGroupClaim{"struct GroupClaim", kGroupClaimFields};
}  // namespace

const api::WireRecord<GroupClaim>& wire_record(std::type_identity<GroupClaim>) { return kGroupClaim; }

api::ordered_json group_claim_json(const GroupClaim& claim) { return api::to_wire_json(claim); }

std::vector<GroupClaim> fold_claims(std::span<const ClaimRecord> records, const std::set<std::string>& admins,
                                    bool production) {
  // Every claim by id, whatever its key: an unclaim is judged against the claim's poster.
  std::unordered_map<std::string_view, std::string_view> claim_posters;
  // The maps and sets below hold views into the records' own strings, so the records must stay
  // unchanged until the fold returns.
  claim_posters.reserve(records.size());
  for (const auto& record : records)
    if (record.op == ClaimOp::claim) claim_posters.emplace(record.id, record.poster_id);
  // A revoke by a current admin counts even before (or without) its target.
  std::unordered_set<std::string_view> withdrawn;
  for (const auto& record : records) {
    if (record.op == ClaimOp::unclaim) {
      const auto claim = claim_posters.find(record.target_id);
      // An unclaim whose target is unknown or was posted by someone else is ignored.
      if (claim != claim_posters.end() && claim->second == record.poster_id) withdrawn.insert(record.target_id);
    } else if (record.op == ClaimOp::revoke && admins.contains(record.poster_id)) {
      // Admin rights are judged at fold time: once the poster is missing from the admins passed
      // in, the revoke stops counting and the claim stands again.
      withdrawn.insert(record.target_id);
    }
  }
  std::vector<const ClaimRecord*> candidates;
  for (const auto& record : records)
    if (record.op == ClaimOp::claim && !withdrawn.contains(record.id) && claim_kid_allowed(record.kid, production))
      candidates.push_back(&record);
  // Byte-wise text order ("10" before "9"), then signed issue time, claim id and poster.
  std::sort(candidates.begin(), candidates.end(), [](const ClaimRecord* a, const ClaimRecord* b) {
    // The later fields break ties, so claims with equal times still get a fixed order and the
    // accepted one does not depend on input order.
    return std::tie(a->discord_user_id, a->iat, a->id, a->poster_id) <
           std::tie(b->discord_user_id, b->iat, b->id, b->poster_id);
  });
  std::vector<GroupClaim> out;
  out.reserve(candidates.size());
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const ClaimRecord& claim = *candidates[i];
    // Sorting put each account's claims side by side, so comparing with the previous one is
    // enough. Accounts "10" at time 7, "10" at 9 and "9" at 8 give true, false, true.
    const bool first_of_account = i == 0 || candidates[i - 1]->discord_user_id != claim.discord_user_id;
    out.push_back(GroupClaim{.claim_id = claim.id,
                             .discord_user_id = claim.discord_user_id,
                             .user_id = claim.poster_id,
                             .claimed_at = claim.iat,
                             .accepted = first_of_account});
  }
  return out;
}

}  // namespace venlox::engine::discord_claim
