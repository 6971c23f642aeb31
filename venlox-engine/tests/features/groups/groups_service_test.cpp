// What the testbed's group routes check on their own, as the real service would, for
// requests the client would never send: a body naming another user than the signer, a
// non-administrator changing the group, ids already taken or unknown.
#include "../../support/groups_fixture.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/ds_refused.hpp"
#include "venlox/core/ds/group_calls.hpp"
#include "venlox/core/ds/typed_call.hpp"

namespace venlox::engine::groups {
namespace {

using testing::kMlsUser;

// Bodies are built by hand and posted straight to a route, so the answer shows the route's own
// check and not one made earlier by the client's group calls.
class groups_service : public testing::GroupsTest {
 protected:
  // The status the service answers to a signed post of `body`; 200 to 299 as 200.
  unsigned status_of(std::string_view path, const nlohmann::ordered_json& body) {
    auto posted = run(core::ds_post_only(handle(), std::string(path), core::RequestClass::Write, body));
    if (posted) return 200;
    // Only a refusal by the service carries a status. Any other error, such as a post that got no
    // answer, is recorded as a failure here and gives 0, which no row expects.
    const auto* refused = posted.error().downcast<core::DsRefused>();
    EXPECT_TRUE(refused) << posted.error().display();
    return refused ? refused->status : 0;
  }
  // Every argument left out reaches the service as null. The name and time are fixed because no
  // check here depends on them.
  static nlohmann::ordered_json create(std::string id, std::optional<std::string> owner,
                                       std::optional<std::string> text = {}, std::optional<std::string> voice = {}) {
    return api::to_wire_json(core::CreateGroupRequest{.id = std::move(id),
                                                      .name = "G",
                                                      .owner_id = std::move(owner),
                                                      .default_text_channel_id = std::move(text),
                                                      .default_voice_channel_id = std::move(voice),
                                                      .created_at = testing::kSeedTime});
  }
};

TEST_F(groups_service, ChecksOfTheGroupRoutes) {
  // The signer, kMlsUser, is a plain member of the first group and administrator of the second. A
  // 403 in g-member is therefore about the role, while one in g-admin comes from a requester who
  // is not the signer.
  seed_group("g-member", "G", {{"u9", "admin"}, {kMlsUser, "member"}, {"u2", "member"}});
  seed_group("g-admin", "G", {{kMlsUser, "admin"}, {"u2", "member"}});
  using core::DeleteGroupRequest;
  using core::LeaveGroupRequest;
  using core::RemoveMemberRequest;
  using core::SetMemberRoleRequest;
  using core::UpdateGroupRequest;
  struct Case {
    std::string_view path;
    nlohmann::ordered_json body;
    unsigned status;
  };
  // The rows share one world and run in order, so moving one can change its status. n3 is created
  // with channel c3, and that is why n4, asking for c3 again, gets 409. n2 clashes with itself by
  // naming c1 for both channels. u7 is no member of g-admin, which gives 404 for both the role
  // change and the removal.
  const Case cases[] = {
      {core::kGroupsCreatePath, create("n1", "u2"), 403},
      {core::kGroupsCreatePath, create("g-admin", kMlsUser), 409},
      {core::kGroupsCreatePath, create("n2", kMlsUser, "c1", "c1"), 409},
      {core::kGroupsCreatePath, create("n3", std::nullopt, "c3"), 200},
      {core::kGroupsCreatePath, create("n4", kMlsUser, "c3"), 409},
      {core::kGroupsUpdatePath, api::to_wire_json(UpdateGroupRequest{.group_id = "g-member", .requester_id = kMlsUser}), 403},
      {core::kGroupsUpdatePath, api::to_wire_json(UpdateGroupRequest{.group_id = "g-admin", .requester_id = "u2"}), 403},
      {core::kGroupsUpdatePath, api::to_wire_json(UpdateGroupRequest{.group_id = "none", .requester_id = kMlsUser}), 404},
      {core::kGroupsDeletePath, api::to_wire_json(DeleteGroupRequest{.group_id = "g-member", .requester_id = kMlsUser}), 403},
      {core::kMembersRolePath,
       api::to_wire_json(SetMemberRoleRequest{.group_id = "g-member", .user_id = "u2", .role = "admin", .requester_id = kMlsUser}),
       403},
      {core::kMembersRolePath,
       api::to_wire_json(SetMemberRoleRequest{.group_id = "g-admin", .user_id = "u7", .role = "admin", .requester_id = kMlsUser}),
       404},
      {core::kMembersRemovePath,
       api::to_wire_json(RemoveMemberRequest{.group_id = "g-member", .user_id = "u2", .requester_id = kMlsUser}), 403},
      {core::kMembersRemovePath,
       api::to_wire_json(RemoveMemberRequest{.group_id = "g-admin", .user_id = "u7", .requester_id = kMlsUser}), 404},
      {core::kGroupsLeavePath, api::to_wire_json(LeaveGroupRequest{.group_id = "g-member", .user_id = "u2"}), 403},
      {core::kGroupsLeavePath, api::to_wire_json(LeaveGroupRequest{.group_id = "none", .user_id = kMlsUser}), 404},
  };
  // Several rows share a route, so the body is printed as well to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(status_of(c.path, c.body), c.status) << c.path << " " << c.body.dump();

  // Nothing refused changed the world.
  auto member_group = world_group("g-member");
  ASSERT_TRUE(member_group);
  EXPECT_EQ(member_group->members.size(), 3u);
  // Index 2 is u2 in the seeded order, the member whom the refused role request would have made an
  // administrator.
  EXPECT_EQ(member_group->members[2].role, "member");
  EXPECT_FALSE(world_group("n1"));
  EXPECT_FALSE(world_group("n2"));
  // The request for n3 named no owner, and the service put the signer in that place.
  EXPECT_EQ(world_group("n3")->group.owner_id, kMlsUser);
}

TEST_F(groups_service, MembershipChangesBumpTheVersionAndDeletionTakesEverything) {
  // The steps below build on this group, its text channel c1 and its voice channel v1, so the test
  // stops if creation fails.
  ASSERT_EQ(status_of(core::kGroupsCreatePath, create("g1", kMlsUser, "c1", "v1")), 200u);
  EXPECT_EQ(world_group("g1")->membership_version, 1u);
  // u2 is written straight into the world, which leaves the version at 1. The group's member list
  // and the conversation's roster are separate, so both get the new member.
  on_world([](testbed::DsWorld& world) {
    auto& group = world.groups["g1"];
    group.members.push_back({.user_id = "u2", .role = "member", .joined_at = testing::kSeedTime});
    world.conversations["g1"].roster.push_back({.user_id = "u2", .member_since = testing::kSeedTime});
  });
  ASSERT_EQ(status_of(core::kMembersRolePath,
                      api::to_wire_json(core::SetMemberRoleRequest{
                          .group_id = "g1", .user_id = "u2", .role = "admin", .requester_id = kMlsUser})),
            200u);
  EXPECT_EQ(world_group("g1")->membership_version, 1u);  // a role is no change of who is a member
  ASSERT_EQ(status_of(core::kMembersRemovePath,
                      api::to_wire_json(core::RemoveMemberRequest{.group_id = "g1", .user_id = "u2", .requester_id = kMlsUser})),
            200u);
  // One removal moves the version from 1 to 2; the direct insert and the role change added
  // nothing.
  EXPECT_EQ(world_group("g1")->membership_version, 2u);

  // The catch-up reports the version, for the group and for its channels; the bootstrap
  // reflects the group.
  for (const char* conversation : {"g1", "c1"}) {
    // The version belongs to the group: asking for channel c1 gives the same 2 as asking for g1.
    // It has to be requested through `want_membership_version`, and an answer without it would
    // fail the comparison below.
    auto caught = run(core::ds_catch_up(handle(), core::CatchUpRequest{.conversation_id = conversation,
                                                                        .want_membership_version = true,
                                                                        .user_id = kMlsUser,
                                                                        .device_id = testing::kMlsDevice}));
    ASSERT_TRUE(caught) << caught.error().display();
    EXPECT_EQ(caught->membership_version, std::optional<std::uint64_t>(2)) << conversation;
  }
  auto listed = run(core::ds_typed_read_text(handle(), "/v1/directory/bootstrap", core::RequestClass::Read,
                                             nlohmann::ordered_json{{"user_id", kMlsUser}}));
  ASSERT_TRUE(listed) << listed.error().display();
  // No request in this test sent this name, only the id v1, so it is filled in on the service's
  // side. The search runs over raw JSON text and so relies on there being no space after the
  // colon.
  EXPECT_NE(listed->find(R"("name":"Voice Chat")"), std::string::npos);

  ASSERT_EQ(status_of(core::kGroupsDeletePath,
                      api::to_wire_json(core::DeleteGroupRequest{.group_id = "g1", .requester_id = kMlsUser})),
            200u);
  EXPECT_FALSE(world_group("g1"));
  // Deleting the group must also take the conversations of both its channels. A leftover c1 would
  // make the last create below fail, since a channel id in use is answered with 409.
  on_world([](testbed::DsWorld& world) {
    EXPECT_FALSE(world.conversations.contains("g1"));
    EXPECT_FALSE(world.conversations.contains("c1"));
    EXPECT_FALSE(world.conversations.contains("v1"));
  });
  // The ids are free again.
  EXPECT_EQ(status_of(core::kGroupsCreatePath, create("g1", kMlsUser, "c1")), 200u);
}

}  // namespace
}  // namespace venlox::engine::groups
