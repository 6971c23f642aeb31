// The records of invites, invite links and join requests: kept across a restart, and what
// the directory derives from them for each viewer.
#include <gtest/gtest.h>

#include "venlox/testbed/ds_world.hpp"
#include "venlox/testbed/world_store.hpp"

namespace venlox::testbed {
namespace {

// Has to match the created_at of invite I1 in the seed below, as the directory check compares the
// two.
const std::string kT0 = "2026-01-01T00:00:00+00:00";
const std::string kT1 = "2026-02-01T00:00:00+00:00";

// Builds the world that the tests share. u1 owns and administers group G, and u2 is a known user
// outside it. u3 and u4 appear only as ids in the records, with no user entry.
DsWorld seeded_world() {
  DsWorld world;
  // The records are chosen in contrasting pairs: a pending and a revoked invite, a link used 2
  // times out of 2 and an unused one that expires in 2200, and for u2 both a rejected and a later
  // pending join request. Changing a status, count or date here changes what the directory test
  // expects.
  const auto seed = nlohmann::json::parse(R"({
    "users": [{"id": "u1", "username": "alice"}, {"id": "u2", "username": "bob", "preferred_name": "Bobby"}],
    "groups": [{"group": {"id": "G", "name": "Crew", "owner_id": "u1", "created_at": "2026-01-01T00:00:00+00:00"},
                "members": [{"user_id": "u1", "role": "admin", "joined_at": "2026-01-01T00:00:00+00:00"}]}],
    "invite_records": [
      {"id": "I1", "group_id": "G", "inviter_id": "u1", "invitee_id": "u2", "status": "pending", "created_at": "2026-01-01T00:00:00+00:00"},
      {"id": "I2", "group_id": "G", "inviter_id": "u1", "invitee_id": "u3", "status": "revoked", "created_at": "2026-02-01T00:00:00+00:00", "answered_at": "2026-02-02T00:00:00+00:00"}],
    "invite_link_records": [
      {"id": "L1", "group_id": "G", "created_by": "u1", "selector": "AAAAAAAAAAAAAAAA", "secret_hash": "00", "max_uses": 2, "uses": 2, "created_at": "2026-01-01T00:00:00+00:00"},
      {"id": "L2", "group_id": "G", "created_by": "u1", "selector": "BBBBBBBBBBBBBBBB", "secret_hash": "00", "expires_at": "2200-01-01T00:00:00+00:00", "created_at": "2026-02-01T00:00:00+00:00"}],
    "join_request_records": [
      {"id": "R1", "group_id": "G", "requester_id": "u2", "status": "rejected", "created_at": "2026-01-01T00:00:00+00:00", "reviewed_at": "2026-01-02T00:00:00+00:00", "reviewer_id": "u1"},
      {"id": "R2", "group_id": "G", "requester_id": "u3", "status": "pending", "created_at": "2026-02-01T00:00:00+00:00"},
      {"id": "R3", "group_id": "G", "requester_id": "u2", "status": "pending", "created_at": "2026-03-01T00:00:00+00:00"}],
    "link_guard": {"limit": 5, "failures": {"u4": 3}, "attempts": [{"attempt_id": "A1", "user_id": "u4", "status": 404, "body": "{}"}]}
  })");
  auto error = seed_ds_world(world, seed);
  EXPECT_FALSE(error) << *error;
  return world;
}

// Passes the world through its JSON form and compares each kind of record, along with the guard's
// limit, failure counts and attempts.
TEST(invite_world, RecordsAndTheAttemptGuardSurviveARestart) {
  const DsWorld world = seeded_world();
  // Makes sure the seed really filled the records; otherwise two empty maps would compare equal
  // and the test would show nothing.
  ASSERT_EQ(world.invite_records.size(), 2u);
  auto reloaded = world_from_json(nlohmann::json(world_to_json(world)));
  ASSERT_TRUE(reloaded) << reloaded.error();
  EXPECT_EQ(reloaded->invite_records, world.invite_records);
  EXPECT_EQ(reloaded->invite_link_records, world.invite_link_records);
  EXPECT_EQ(reloaded->join_request_records, world.join_request_records);
  EXPECT_EQ(reloaded->link_guard.limit, 5);
  EXPECT_EQ(reloaded->link_guard.failures, (std::map<std::string, std::int64_t>{{"u4", 3}}));
  ASSERT_EQ(reloaded->link_guard.attempts.size(), 1u);
  EXPECT_EQ(reloaded->link_guard.attempts.at("A1"), world.link_guard.attempts.at("A1"));
}

// Each seed fails at a different depth: a record without its required fields, a number where a
// list belongs, and wrong types inside link_guard. The error has to contain the name of the field
// at fault so that whoever wrote the seed can find it.
TEST(invite_world, SeedsThatDoNotFitAreNamed) {
  struct Case {
    const char* seed;
    const char* names;
  };
  const Case cases[] = {
      {R"({"invite_records": [{"id": "I1"}]})", "invite_records"},
      {R"({"join_request_records": 3})", "join_request_records"},
      {R"({"link_guard": {"limit": "many"}})", "limit"},
      {R"({"link_guard": {"failures": {"u1": "x"}}})", "failures"},
  };
  for (const auto& c : cases) {
    // A fresh world for each case, so that nothing a failed seed may leave behind reaches the next
    // one.
    DsWorld world;
    auto error = seed_ds_world(world, nlohmann::json::parse(c.seed));
    // Has to be an ASSERT, as the next line dereferences the error.
    ASSERT_TRUE(error) << c.seed;
    EXPECT_NE(error->find(c.names), std::string::npos) << *error;
  }
}

// The records hold only ids; the names shown to a viewer are looked up in the users and groups
// when the list is built.
TEST(invite_world, TheDirectoryShowsEachViewerItsShare) {
  const DsWorld world = seeded_world();
  // Pending invites only, for the invitee.
  const auto bobs = pending_invites_of(world, "u2");
  ASSERT_EQ(bobs.size(), 1u);
  // "Crew" comes from the group and "alice" from the user u1; neither is written in the invite
  // record itself.
  EXPECT_EQ(bobs[0], (core::PendingInviteWire{.id = "I1", .group_id = "G", .group_name = "Crew", .inviter_id = "u1",
                                              .inviter_username = "alice", .created_at = kT0}));
  // The one invite for u3 is revoked, so nothing is left to show.
  EXPECT_TRUE(pending_invites_of(world, "u3").empty());
  const auto group_invites = group_invites_of(world, "G");
  // The group has two invite records, but the revoked I2 is left out here as well.
  ASSERT_EQ(group_invites.size(), 1u);
  EXPECT_EQ(group_invites[0].invitee_preferred_name, std::optional<std::string>("Bobby"));
  EXPECT_EQ(pending_invitees(world, "G"), std::vector<std::string>{"u2"});

  // Links newest first; a spent one is not live, an unexpired open one is.
  const auto links = invite_links_of(world, "G", std::chrono::system_clock::now());
  // A spent link stays in the list and is only flagged as not live, so both are returned.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].id, "L2");
  EXPECT_TRUE(links[0].is_live);
  // L1 has been used 2 times with a max_uses of 2, so it is dead although it carries no expiry
  // date.
  EXPECT_FALSE(links[1].is_live);
  EXPECT_EQ(links[1].creator_username, std::optional<std::string>("alice"));
  // The same open link is dead once the clock passes its expiry.
  const auto later = std::chrono::sys_days{std::chrono::year{2201} / 1 / 1};
  // The time is a parameter, so expiry can be checked without waiting: 2201 is a year past the end
  // of L2.
  EXPECT_FALSE(invite_link_is_live(world.invite_link_records.at("L2"), later));

  // Join requests: admins see every request newest first; anyone else only their own.
  auto ids = [](const std::vector<core::JoinRequestWire>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.id);
    return out;
  };
  // The last argument says whether the viewer is an admin. The order follows created_at: R3 from
  // March, R2 from February, R1 from January.
  EXPECT_EQ(ids(join_requests_for(world, "G", "u1", true)), (std::vector<std::string>{"R3", "R2", "R1"}));
  // A requester's own list includes answered requests too: R1 was rejected and is still shown.
  EXPECT_EQ(ids(join_requests_for(world, "G", "u2", false)), (std::vector<std::string>{"R3", "R1"}));
  EXPECT_TRUE(join_requests_for(world, "G", "u9", false).empty());
  // u2 has a rejected request as well as a pending one; the older rejection does not hide the
  // pending R3.
  EXPECT_TRUE(has_pending_join_request(world, "G", "u2"));
  EXPECT_FALSE(has_pending_join_request(world, "G", "u1"));
}

// The order of the steps matters: welcomes are dropped while u2 is still outside the group, then
// u2 is admitted, and the same call must then leave u2's new welcome alone.
TEST(invite_world, AdmittingAMemberRostersThemOnceAndHeldWelcomesDropWithTheInvite) {
  DsWorld world = seeded_world();
  // The conversation has the same id as the group, which is how admit_member and
  // drop_held_welcomes find it. It starts with an empty roster.
  world.conversations["G"] = DsConversation{.id = "G", .kind = "group"};
  world.conversations["G"].welcomes.push_back(DsWelcome{.id = "w1", .user_id = "u2", .device_id = "d2", .welcome = "x"});
  world.conversations["G"].welcomes.push_back(DsWelcome{.id = "w2", .user_id = "u1", .device_id = "d1", .welcome = "y"});
  drop_held_welcomes(world, "G", "u2");
  // Only w1, held for u2, goes; w2 belongs to u1 and stays.
  ASSERT_EQ(world.conversations["G"].welcomes.size(), 1u);
  EXPECT_EQ(world.conversations["G"].welcomes[0].id, "w2");

  DsGroup& group = world.groups.at("G");
  // Read before admitting, because group is a reference to the stored group and its version
  // changes underneath.
  const auto version = group.membership_version;
  admit_member(world, group, "u2");
  // The repeat must change nothing: there are still two members, u1 and u2, and the version has
  // gone up by one, not two.
  admit_member(world, group, "u2");
  ASSERT_EQ(group.members.size(), 2u);
  EXPECT_EQ(group.members[1].role, "member");
  EXPECT_EQ(group.members[1].username, std::optional<std::string>("bob"));
  EXPECT_EQ(group.membership_version, version + 1);
  // Only u2 is on the roster, since the conversation was created empty above and admitting adds
  // just the new member.
  ASSERT_EQ(world.conversations["G"].roster.size(), 1u);
  EXPECT_EQ(world.conversations["G"].roster[0].user_id, "u2");
  // A member's welcomes are never dropped as held.
  world.conversations["G"].welcomes.push_back(DsWelcome{.id = "w3", .user_id = "u2", .device_id = "d2", .welcome = "z"});
  drop_held_welcomes(world, "G", "u2");
  // w2 and the new w3 both remain; before u2 was a member, the same call removed w1.
  EXPECT_EQ(world.conversations["G"].welcomes.size(), 2u);
}

}  // namespace
}  // namespace venlox::testbed
