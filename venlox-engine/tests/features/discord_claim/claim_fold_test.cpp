// Which claims of a group hold: the fold over its stored records with the current admins,
// whatever the records' order, and the listing's JSON form.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "venlox/api/json.hpp"
#include "venlox/engine/discord_claim/claim_fold.hpp"

namespace venlox::engine::discord_claim {
namespace {

// Checks fold_claims as a pure function of a group's records, its current admins and the
// production flag. claim_of() and withdrawal_of() build the records, and listed() flattens the
// result to strings so that order, owner and acceptance are compared together. The expected
// listing is sorted by Discord id in byte order, then issue time, then claim id, and the first
// claim for a Discord id is the accepted one. Withdrawn claims and claims with the wrong key class
// are dropped before that choice, so they cannot block a later claim.
ClaimRecord claim_of(std::string id, std::string poster, std::string discord_user, std::int64_t iat,
                     std::string kid = "dev-1") {
  return ClaimRecord{.id = std::move(id),
                     .poster_id = std::move(poster),
                     .op = ClaimOp::claim,
                     .discord_user_id = std::move(discord_user),
                     .kid = std::move(kid),
                     .iat = iat};
}

// `target` is the id of the claim to withdraw, not a member's id. The fields that describe a
// Discord account keep their defaults, as a withdrawal is judged by its op, poster and target.
ClaimRecord withdrawal_of(ClaimOp op, std::string id, std::string poster, std::string target) {
  return ClaimRecord{.id = std::move(id), .poster_id = std::move(poster), .op = op, .target_id = std::move(target)};
}

// "claim id/user/discord id/accepted" per listed claim, in order.
std::vector<std::string> listed(const std::vector<GroupClaim>& claims) {
  // Leaves the issue time out of the text, so the tests see it through the order and the accepted
  // flag: a claim m1 of bob that holds reads "m1/bob/4242/yes".
  std::vector<std::string> out;
  for (const auto& c : claims)
    out.push_back(c.claim_id + "/" + c.user_id + "/" + c.discord_user_id + (c.accepted ? "/yes" : "/no"));
  return out;
}

TEST(DiscordClaimFold, CasesTable) {
  using R = std::vector<ClaimRecord>;
  // alice is the single admin for the whole table, so a revoke posted by carol has to be ignored.
  const std::set<std::string> admins = {"alice"};
  struct Case {
    std::string name;
    R records;
    bool production;
    std::vector<std::string> expected;
  };
  // An unclaim works for the claim's own poster and a revoke for an admin; alice's unclaim of
  // bob's claim does nothing, although her revoke would. A withdrawn claim disappears from the
  // list instead of showing "/no", and the next one moves up: once bob withdraws m1, carol's m2
  // reads "/yes". In the last case bob claims account 1 twice, and m3 issued at 5 holds over m1 at
  // 10, so one member's repeated claims compete like those of two members.
  const Case cases[] = {
      {"nothing", {}, false, {}},
      {"earlier issue time holds",
       {claim_of("m2", "carol", "4242", 2000), claim_of("m1", "bob", "4242", 1000)},
       false,
       {"m1/bob/4242/yes", "m2/carol/4242/no"}},
      {"after the holder's unclaim the later claim holds",
       {claim_of("m1", "bob", "4242", 1000), claim_of("m2", "carol", "4242", 2000),
        withdrawal_of(ClaimOp::unclaim, "m3", "bob", "m1")},
       false,
       {"m2/carol/4242/yes"}},
      {"equal issue times: smaller claim id holds",
       {claim_of("mb", "bob", "4242", 1000), claim_of("ma", "carol", "4242", 1000)},
       false,
       {"ma/carol/4242/yes", "mb/bob/4242/no"}},
      {"negative issue time sorts first (signed)",
       {claim_of("m1", "bob", "7", 1), claim_of("m2", "carol", "7", -1)},
       false,
       {"m2/carol/7/yes", "m1/bob/7/no"}},
      {"Discord ids in byte order: 10 before 9",
       {claim_of("m1", "bob", "9", 1), claim_of("m2", "carol", "10", 2)},
       false,
       {"m2/carol/10/yes", "m1/bob/9/yes"}},
      {"an unclaim by another member changes nothing",
       {claim_of("m1", "bob", "4242", 1000), withdrawal_of(ClaimOp::unclaim, "m3", "carol", "m1")},
       false,
       {"m1/bob/4242/yes"}},
      {"an unclaim naming no claim changes nothing",
       {withdrawal_of(ClaimOp::unclaim, "m3", "bob", "m9"), claim_of("m1", "bob", "4242", 1)},
       false,
       {"m1/bob/4242/yes"}},
      {"a revoke by a non-admin changes nothing",
       {claim_of("m1", "bob", "4242", 1000), withdrawal_of(ClaimOp::revoke, "m3", "carol", "m1")},
       false,
       {"m1/bob/4242/yes"}},
      {"a revoke by an admin withdraws",
       {claim_of("m1", "bob", "4242", 1000), withdrawal_of(ClaimOp::revoke, "m3", "alice", "m1")},
       false,
       {}},
      {"a revoke stored before its target still withdraws it",
       {withdrawal_of(ClaimOp::revoke, "m3", "alice", "m1"), claim_of("m1", "bob", "4242", 1000)},
       false,
       {}},
      {"an admin's unclaim of another member's claim changes nothing",
       {claim_of("m1", "bob", "4242", 1000), withdrawal_of(ClaimOp::unclaim, "m3", "alice", "m1")},
       false,
       {"m1/bob/4242/yes"}},
      {"dev-1 hidden against the default host",
       {claim_of("m1", "bob", "4242", 1000, "dev-1"), claim_of("m2", "carol", "4242", 2000, "prod-1")},
       true,
       {"m2/carol/4242/yes"}},
      {"prod-1 hidden against another host",
       {claim_of("m1", "bob", "4242", 1000, "prod-1"), claim_of("m2", "carol", "4242", 2000, "dev-1")},
       false,
       {"m2/carol/4242/yes"}},
      {"a member may hold several accounts and claim one twice",
       {claim_of("m1", "bob", "1", 10), claim_of("m2", "bob", "2", 10), claim_of("m3", "bob", "1", 5)},
       false,
       {"m3/bob/1/yes", "m1/bob/1/no", "m2/bob/2/yes"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listed(fold_claims(c.records, admins, c.production)), c.expected) << c.name;
  }
}

TEST(DiscordClaimFold, ARevokeStopsCountingWhenItsPosterIsDemoted) {
  const std::vector<ClaimRecord> records = {claim_of("m1", "carol", "4242", 1000),
                                            withdrawal_of(ClaimOp::revoke, "m2", "alice", "m1")};
  // The same records are folded twice with different admins. With alice as admin her revoke
  // removes carol's claim; without her it has no effect and the claim is back. Authority is judged
  // at the time of the fold, so nothing about a revoke may be settled for good when it is stored.
  EXPECT_TRUE(fold_claims(records, {"alice", "dave"}, false).empty());
  EXPECT_EQ(listed(fold_claims(records, {"dave"}, false)), std::vector<std::string>{"m1/carol/4242/yes"});
}

TEST(DiscordClaimFold, TheRecordsOrderDoesNotMatter) {
  // Mixes withdrawals that count with some that do not. alice's revoke removes m3 and bob's
  // unclaim removes his own m4, but carol's unclaim of bob's m1 is ignored. m8 has the wrong key
  // class, which leaves m9 for account 10. m1 and m2 have equal issue times, so the smaller id m1
  // holds.
  std::vector<ClaimRecord> records = {
      claim_of("m1", "bob", "4242", 1000),   claim_of("m2", "carol", "4242", 1000),
      claim_of("m3", "dave", "10", 3),       claim_of("m4", "bob", "9", 3),
      withdrawal_of(ClaimOp::revoke, "m5", "alice", "m3"), withdrawal_of(ClaimOp::unclaim, "m6", "carol", "m1"),
      withdrawal_of(ClaimOp::unclaim, "m7", "bob", "m4"),  claim_of("m8", "erin", "10", 4, "prod-1"),
      claim_of("m9", "frank", "10", 5)};
  const std::set<std::string> admins = {"alice"};
  const auto expected = listed(fold_claims(records, admins, false));
  // Pins the result before shuffling; otherwise the rounds below would merely show that the fold
  // agrees with itself.
  EXPECT_EQ(expected, (std::vector<std::string>{"m9/frank/10/yes", "m1/bob/4242/yes", "m2/carol/4242/no"}));
  // The fixed seed repeats the same generator sequence on each run, so an order that fails can be
  // produced again with the same standard library.
  std::mt19937 shuffle_source(125);
  for (int round = 0; round < 20; ++round) {
    // Shuffles on from the previous round's order, giving the fold withdrawals before and after
    // their targets.
    std::shuffle(records.begin(), records.end(), shuffle_source);
    EXPECT_EQ(listed(fold_claims(records, admins, false)), expected);
  }
}

TEST(DiscordClaimFold, ListingJsonForm) {
  const GroupClaim claim{
      .claim_id = "m1", .discord_user_id = "4242", .user_id = "bob", .claimed_at = 1700000000000, .accepted = true};
  // Compared as text, so key names and key order are part of the form. The Discord id stays a
  // string while claimedAt is written as a bare number.
  EXPECT_EQ(api::to_json_text(group_claim_json(claim)).value(),
            R"({"claimId":"m1","discordUserId":"4242","userId":"bob","claimedAt":1700000000000,"accepted":true})");
}

}  // namespace
}  // namespace venlox::engine::discord_claim
