// Members and roles against the testbed: the member list, role changes (the role text
// checked before anything is sent), removal (admins remove anyone, members themselves),
// leaving with the relay notice and the local MLS state forgotten.
#include <algorithm>

#include "../../support/groups_fixture.hpp"
#include "venlox/core/ds/group_calls.hpp"
#include "venlox/engine/groups/groups.hpp"
#include "venlox/engine/groups/membership.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::groups {
namespace {

using testing::kMlsUser;

// The tests seed groups into the testbed's world, run the membership commands as kMlsUser ("u1" on
// the wire), then compare the answer, the world's state and the request bodies that went out. Both
// helpers read the world and not the engine, so they show what the service holds after a command.
class groups_membership : public testing::GroupsTest {
 protected:
  // Gives "user:role" texts in the stored order, so comparing the list also checks that order. An
  // unknown group gives an empty list, just like a group without members.
  std::vector<std::string> member_roles(const std::string& group_id) {
    std::vector<std::string> out;
    if (auto group = world_group(group_id)) {
      for (const auto& m : group->members) out.push_back(m.user_id + ":" + m.role);
    }
    return out;
  }
  // The group is dereferenced unchecked, so it has to exist in the world.
  std::uint64_t version(const std::string& group_id) { return world_group(group_id)->membership_version; }
};

TEST_F(groups_membership, MembersAreListedInTheServiceOrderForMembersOnly) {
  seed_group("g1", "G", {{"u9", "admin"}, {kMlsUser, "member"}});
  // Only u9, seeded first, gets a preferred name. The other member stays without one, so the list
  // covers both a set display name and a null one.
  on_world([](testbed::DsWorld& world) {
    world.groups["g1"].members[0].preferred_name = "Nine";
    world.groups["g1"].members[0].is_bot = true;
  });
  auto members = run(get_group_members(handle(), "g1", kMlsUser));
  ASSERT_TRUE(members) << members.error().display();
  ASSERT_EQ(members->size(), 2u);
  // Comparing the dumped text checks the key order as well as the values, and that a missing
  // avatar appears as null instead of being left out.
  EXPECT_EQ(group_member_json((*members)[0]).dump(),
            R"({"user_id":"u9","username":"u9-name","display_name":"Nine","avatar_url":null,"role":"admin",)"
            R"("joined_at":")" + testing::kSeedTime + R"(","is_bot":true})");
  EXPECT_TRUE(group_member_json((*members)[1])["display_name"].is_null());

  seed_group("g2", "G", {{"u9", "admin"}});
  auto outsider = run(get_group_members(handle(), "g2", kMlsUser));
  ASSERT_FALSE(outsider);
  EXPECT_EQ(text_of(outsider.error()), "core_error:not_group_member: you are not a member of this group");
  // Not authorized wins even when the answer lists members.
  answer_once("/v1/directory/group", 200,
              R"({"group_id":"g2","exists":true,"authorized":false,"role":null,"group":null,"channels":[],)"
              R"("members":[{"user_id":"u1","role":"admin","joined_at":"t"}],"invite_links":[],"join_requests":[]})");
  auto unauthorized = run(get_group_members(handle(), "g2", kMlsUser));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().code(), core::CoreErrorCode::NotGroupMember);
}

TEST_F(groups_membership, RoleTextsOtherThanAdminAndMemberAreRefusedBeforeAnyRequest) {
  // Near misses on purpose: a capital letter, another word, nothing at all, a trailing space. The
  // text has to match exactly, with no trimming and no change of case.
  for (const char* role : {"Admin", "owner", "", "member "}) {
    // The group was not seeded. If the role text were checked after the directory read, the answer
    // would be about the group and the directory would have been asked.
    auto changed = run(set_member_role(handle(), "g-unknown", "u2", role, kMlsUser));
    ASSERT_FALSE(changed);
    EXPECT_EQ(text_of(changed.error()), "invalid role: must be 'admin' or 'member'") << role;
  }
  EXPECT_TRUE(bodies_sent_to("/v1/directory/group").empty());
  EXPECT_TRUE(bodies_sent_to(core::kMembersRolePath).empty());
}

TEST_F(groups_membership, RoleChanges) {
  seed_group("g1", "G", {{kMlsUser, "admin"}, {"u2", "member"}});
  seed_group("g2", "G", {{"u9", "admin"}, {kMlsUser, "member"}, {"u2", "member"}});
  struct Case {
    std::string group;
    std::string user;
    std::string role;
    std::string error;  // empty: done
  };
  // The rows run in order on one world. Stepping down has to be the last g1 row, because u1 is no
  // administrator of g1 afterwards and could change nothing more there.
  const Case cases[] = {
      {"g1", "u2", "admin", ""},
      {"g1", "u2", "admin", ""},  // the role it already holds is sent all the same
      {"g1", "u3", "admin", "core_error:target_not_group_member: user is not a member of this group"},
      {"g1", kMlsUser, "member", ""},  // an administrator may step down
      {"g2", "u2", "admin", "core_error:group_admin_only: only group admins can change member roles"},
  };
  // Counts the requests expected so far: a refused row adds none, so the five rows give 1, 2, 2,
  // 3, 3.
  std::size_t posts = 0;
  for (const auto& c : cases) {
    auto changed = run(set_member_role(handle(), c.group, c.user, c.role, kMlsUser));
    EXPECT_EQ(changed ? std::string() : text_of(changed.error()), c.error) << c.user;
    if (c.error.empty()) ++posts;
    EXPECT_EQ(bodies_sent_to(core::kMembersRolePath).size(), posts) << c.user;
  }
  EXPECT_EQ(member_roles("g1"), (std::vector<std::string>{"u1:member", "u2:admin"}));
  EXPECT_EQ(member_roles("g2"), (std::vector<std::string>{"u9:admin", "u1:member", "u2:member"}));
  EXPECT_EQ(bodies_sent_to(core::kMembersRolePath)[0],
            R"({"group_id":"g1","user_id":"u2","role":"admin","requester_id":"u1"})");
}

TEST_F(groups_membership, RemovalByAdminsOfAnyoneAndByMembersOfThemselves) {
  seed_group("g1", "G", {{"u9", "admin"}, {kMlsUser, "member"}, {"u2", "member"}});
  // Read before the refused attempt, so the later "before + 1" shows both that the refusal left
  // the version alone and that one removal raises it by one.
  const auto before = version("g1");
  auto other = run(remove_member_from_group(handle(), "g1", "u2", kMlsUser));
  ASSERT_FALSE(other);
  EXPECT_EQ(text_of(other.error()), "core_error:group_admin_only: only group admins can remove other members");
  EXPECT_TRUE(bodies_sent_to(core::kMembersRemovePath).empty());

  // Target and requester are the same user here, which lets a plain member through where removing
  // u2 was refused.
  auto self = run(remove_member_from_group(handle(), "g1", kMlsUser, kMlsUser));
  ASSERT_TRUE(self) << self.error().display();
  EXPECT_EQ(member_roles("g1"), (std::vector<std::string>{"u9:admin", "u2:member"}));
  EXPECT_EQ(version("g1"), before + 1);
  // The command then catches the group up through the envelope ingest's read of g1.
  const auto reads = bodies_sent_to("/v1/conversations/catch-up");
  // The quotes are part of the search, so an id that merely starts with g1, such as g10, would not
  // match.
  EXPECT_TRUE(std::ranges::any_of(
      reads, [](const std::string& body) { return body.find("\"g1\"") != std::string::npos; }))
      << log_text();

  seed_group("g2", "G", {{kMlsUser, "admin"}, {"u9", "admin"}});
  // The target is an administrator too: holding that role does not protect a member from removal
  // by another admin.
  auto admin = run(remove_member_from_group(handle(), "g2", "u9", kMlsUser));
  ASSERT_TRUE(admin) << admin.error().display();
  EXPECT_EQ(member_roles("g2"), std::vector<std::string>{"u1:admin"});
  // The conversation's roster is kept apart from the group's member list, so it is checked
  // separately: of two users one remains.
  on_world([](testbed::DsWorld& world) {
    EXPECT_EQ(world.conversations["g2"].roster.size(), 1u);
  });
  // u1 removed itself from g1 above. The refusal is now about membership and not about the admin
  // role, so membership is decided first.
  auto outsider = run(remove_member_from_group(handle(), "g1", "u2", kMlsUser));
  ASSERT_FALSE(outsider);
  EXPECT_EQ(outsider.error().code(), core::CoreErrorCode::NotGroupMember);
}

TEST_F(groups_membership, LeavingRelaysTheNoticeAndDropsTheGroupFromTheListing) {
  seed_group("g1", "G", {{"u9", "admin"}, {kMlsUser, "member"}});
  // Shows the group was listed before the leave. Without this, the empty listing further down
  // would prove nothing.
  ASSERT_EQ(run(load_user_groups(handle(), kMlsUser))->size(), 1u);
  auto left = run(leave_group(handle(), "g1", kMlsUser));
  ASSERT_TRUE(left) << left.error().display();
  settle();
  const auto sent = relayed();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["room"], "g1");
  // Converting to plain nlohmann::json sorts the keys, so this comparison covers content only and
  // the raw body below covers the order.
  EXPECT_EQ(nlohmann::json(sent[0]["payload"]),
            nlohmann::json::parse(R"({"type":"membership_changed","group_id":"g1","kind":"leave"})"));
  // On the wire the keys keep their order.
  EXPECT_EQ(bodies_sent_to("/v1/livekit/send-data").back(),
            R"({"room":"g1","payload":{"type":"membership_changed","group_id":"g1","kind":"leave"},"user_id":"u1"})");
  EXPECT_EQ(bodies_sent_to(core::kGroupsLeavePath).back(), R"({"group_id":"g1","user_id":"u1"})");
  EXPECT_TRUE(run(load_user_groups(handle(), kMlsUser))->empty());
  EXPECT_EQ(member_roles("g1"), std::vector<std::string>{"u9:admin"});

  // The second attempt fails on the membership check, before the leave request: the count for that
  // path stays at one.
  auto again = run(leave_group(handle(), "g1", kMlsUser));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), core::CoreErrorCode::NotGroupMember);
  EXPECT_EQ(bodies_sent_to(core::kGroupsLeavePath).size(), 1u);
}

TEST_F(groups_membership, LeavingForgetsTheLocalGroupAndMarksTheEpochLeft) {
  // Created through the command and not seeded, so that this device really holds an MLS group it
  // can forget.
  auto created = run(create_group(handle(), "Crew", std::nullopt, kMlsUser, false, false));
  ASSERT_TRUE(created) << created.error().display();
  auto& db = *state().db()->connection;
  auto loaded = mls::load_mls_group(db, created->id, 0);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(loaded));
  // The epoch has to be read before leaving, since the stored group it comes from is gone
  // afterwards.
  const std::uint64_t epoch = std::get<grovekit::MlsGroup>(loaded).epoch();

  // An administrator may leave too; nothing checks that another one remains.
  auto left = run(leave_group(handle(), created->id, kMlsUser));
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_TRUE(std::holds_alternative<mls::GroupAbsent>(mls::load_mls_group(db, created->id, 0)));
  // One interval is recorded. It starts at the epoch held when leaving and has no end, as nothing
  // has brought the device back into the group.
  EXPECT_EQ(mls::read_left_tree(db, created->id, 0),
            (std::vector<mls::LeftTreeInterval>{{.start = epoch, .end = std::nullopt}}));
  EXPECT_EQ(log_text().find("[mls] leave_group"), std::string::npos);

  // A group this device never held: nothing to mark, nothing to forget.
  EXPECT_TRUE(run(leave_local_group(handle(), "never-held")));
  EXPECT_TRUE(mls::read_left_tree(db, "never-held", 0).empty());
}

}  // namespace
}  // namespace venlox::engine::groups
