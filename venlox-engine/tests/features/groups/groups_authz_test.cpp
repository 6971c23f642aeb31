// Who may administer a group, asked of the delivery service at the moment of the command;
// the change notice that finds no room; the data relay's post, answers and failures.
#include "../../support/groups_fixture.hpp"
#include "venlox/core/ds/directory_group.hpp"
#include "venlox/engine/groups/authz.hpp"
#include "venlox/engine/groups/change_notice.hpp"
#include "venlox/engine/realtime/send_data.hpp"
#include "venlox/engine/realtime/room_publish.hpp"

namespace venlox::engine::groups {
namespace {

using testing::GroupsTest;
using testing::kMlsUser;

TEST(groups_roles, OnlyTheExactTextAdminMakesAnAdministrator) {
  // The match is exact: neither "Admin" nor "admin " with its trailing space counts, and unknown
  // texts such as "owner" fall to the lesser role. A missing text stays without a role, which
  // keeps "not a member" apart from "member".
  const std::pair<std::optional<std::string>, RoleLookup> cases[] = {
      {"admin", GroupRole::admin},   {"member", GroupRole::member}, {"Admin", GroupRole::member},
      {"admin ", GroupRole::member}, {"owner", GroupRole::member},  {"", GroupRole::member},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, role] : cases) EXPECT_EQ(role_from_text(text), role) << text.value_or("<none>");
}

TEST(groups_roles, MemberRoleComesFromTheFirstMatchingEntry) {
  core::DirectoryGroupResponse record;
  record.members = {{.user_id = "u2", .role = "member", .joined_at = "t"},
                    {.user_id = "u2", .role = "admin", .joined_at = "t"},
                    {.user_id = "u22", .role = "admin", .joined_at = "t"}};
  // u2 is listed twice, as member and then as admin, and the first entry decides, so a later
  // duplicate cannot raise the role.
  EXPECT_EQ(find_member_role(record, "u2"), GroupRole::member);
  EXPECT_EQ(find_member_role(record, "u22"), GroupRole::admin);
  // "u" is a prefix of both listed ids and must match neither: ids are compared whole.
  EXPECT_EQ(find_member_role(record, "u"), std::nullopt);
  EXPECT_EQ(find_member_role(core::DirectoryGroupResponse{}, "u2"), std::nullopt);
  // The requirement only turns a missing role into an error. A role that is present passes through
  // unchanged, so it does not check for an administrator.
  EXPECT_EQ(require_group_member(std::nullopt).error().code(), core::CoreErrorCode::NotGroupMember);
  EXPECT_EQ(require_group_member(GroupRole::member).value(), GroupRole::member);
}

class groups_authz : public GroupsTest {};

TEST_F(groups_authz, AdminRequirementFollowsTheRoleTheServiceHolds) {
  struct Case {
    std::optional<std::string> role;  // none: not a member
    std::string error;                // empty: allowed
  };
  const Case cases[] = {
      {"admin", ""},
      {"member", "core_error:group_admin_only: only group admins can delete the group"},
      {"Admin", "core_error:group_admin_only: only group admins can delete the group"},
      {"owner", "core_error:group_admin_only: only group admins can delete the group"},
      {std::nullopt, "core_error:not_group_member: you are not a member of this group"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a group of its own, g1 to g5, so no role carries over to the next. The last
    // number shows up again in the request text checked below.
    const std::string group_id = "g" + std::to_string(++n);
    // u9 is an admin in every group, so the last case tests a group that exists but does not list
    // u1.
    std::vector<testing::SeedMember> members{{"u9", "admin"}};
    if (c.role) members.push_back({kMlsUser, *c.role});
    seed_group(group_id, "G", members);
    auto checked = run(require_group_admin(handle(), group_id, kMlsUser, "delete the group"));
    // An empty text stands for success, which lets one comparison cover both outcomes. The action
    // passed in, "delete the group", appears in the admin error but not in the one for
    // non-members.
    EXPECT_EQ(checked ? std::string() : text_of(checked.error()), c.error) << c.role.value_or("<none>");
  }
  // Each check is one role-only read for the named user.
  const auto reads = bodies_sent_to("/v1/directory/group");
  // Five checks make five reads: the role is asked for anew each time and not remembered from an
  // earlier command.
  ASSERT_EQ(reads.size(), std::size(cases));
  EXPECT_EQ(reads.back(), R"({"group_id":"g5","user_id":"u1","role_only":true,"want_emoji":false,"want_invites":false})");
}

TEST_F(groups_authz, AFailedRoleReadIsPassedUpUnchanged) {
  seed_group("g1", "G", {{kMlsUser, "admin"}});
  // The prepared answer takes the place of the testbed's own, which would have allowed u1 as
  // admin. A refused read must come out as that refusal and not as a missing role.
  answer_once("/v1/directory/group", 403, "not yours");
  auto checked = run(require_group_admin(handle(), "g1", kMlsUser, "update group settings"));
  ASSERT_FALSE(checked);
  EXPECT_EQ(text_of(checked.error()), "ds_post /v1/directory/group 403 Forbidden: not yours");
  // A 200 whose record lacks its other keys is a decode error, not an absent role. Otherwise a
  // damaged answer would read as "not a member".
  answer_once("/v1/directory/group", 200, R"({"group_id":"g1"})");
  auto undecodable = run(fetch_group_role(handle(), "g1", kMlsUser));
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(text_of(undecodable.error()), "ds_post /v1/directory/group decode: error decoding response body");
}

TEST_F(groups_authz, ANoticeWithoutARoomSendsNothingAndLogsNothing) {
  run(notify_group_changed(handle(), "g1", "create_channel_category"));
  // Having no room to publish to counts as success, so callers need no special case for it. The
  // notice above returns nothing, which leaves the log as the place to look.
  auto published = run(realtime::publish_room_event(handle(), "g1", realtime::membership_changed_event("g1"),
                                                    "publish_membership_changed"));
  EXPECT_TRUE(published);
  EXPECT_EQ(log_text().find("[realtime]"), std::string::npos);
  // The event is compared as text, so the order of its keys counts as well.
  EXPECT_EQ(realtime::membership_changed_event("g1").dump(), R"({"type":"membership_changed","group_id":"g1"})");
}

TEST_F(groups_authz, TheRelayPostsRoomPayloadAndSigner) {
  // The result has two layers: the outer one says whether the post worked, the inner bool whether
  // the message was delivered. A post can succeed with false inside.
  auto delivered = run(realtime::ds_livekit_send_data(handle(), "inbox-u2", realtime::membership_changed_event("g1")));
  ASSERT_TRUE(delivered) << delivered.error().display();
  EXPECT_FALSE(*delivered);  // the testbed runs no rooms and says so
  // The payload is nested as an object and not as quoted text, and user_id is filled in without
  // the caller passing it.
  EXPECT_EQ(bodies_sent_to(realtime::kSendDataPath),
            std::vector<std::string>{
                R"({"room":"inbox-u2","payload":{"type":"membership_changed","group_id":"g1"},"user_id":"u1"})"});
  const auto kept = relayed();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["room"], "inbox-u2");
  EXPECT_EQ(kept[0]["caller"]["user_id"], kMlsUser);
}

TEST_F(groups_authz, RelayAnswersAndRefusals) {
  struct Case {
    unsigned status;
    std::string body;
    std::string outcome;  // "true", "false" or the error text
  };
  // "ok" is required, "delivered" is not: left out, it reads as true, as the second row shows. In
  // the third row "delivered" alone does not make a readable answer.
  const Case cases[] = {
      {200, R"({"ok":true,"delivered":false})", "false"},
      {200, R"({"ok":true,"extra":1})", "true"},
      {200, R"({"delivered":true})", "ds_post /v1/livekit/send-data decode: error decoding response body"},
      {503, "busy", "ds_livekit_send_data 503 Service Unavailable: busy"},
  };
  for (const auto& c : cases) {
    answer_once(realtime::kSendDataPath, c.status, c.body);
    auto sent = run(realtime::ds_livekit_send_data(handle(), "inbox-u2", nlohmann::ordered_json::object()));
    EXPECT_EQ(sent ? (*sent ? "true" : "false") : sent.error().display(), c.outcome) << c.body;
  }
  // In the background a refusal is one log line, and nothing is tried again.
  answer_once(realtime::kSendDataPath, 503, "busy");
  // The table above has already posted to this path, so the background post is counted as one more
  // than before. A second attempt would make it two.
  const auto before = bodies_sent_to(realtime::kSendDataPath).size();
  realtime::spawn_realtime_publish(handle(), "inbox-u2", realtime::membership_changed_event("g1"));
  // The publish runs in the background, so its effects are looked at only after settling.
  settle();
  EXPECT_EQ(bodies_sent_to(realtime::kSendDataPath).size(), before + 1);
  EXPECT_NE(log_text().find("[inbox] SendData error (non-fatal): ds_livekit_send_data 503 Service Unavailable: busy"),
            std::string::npos);
}

}  // namespace
}  // namespace venlox::engine::groups
