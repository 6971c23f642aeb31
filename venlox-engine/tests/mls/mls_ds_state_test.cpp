// The conversation-state read and the catch-up view against the in-process testbed: the
// request as sent, the entry of the queried conversation and nothing else, the decoding
// rules, and what the service tells a member, a stranger and a caller who names someone else.
#include "../support/mls_testbed_fixture.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/testbed/mls_world.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMlsDevice;
using testing::kMlsUser;

// Seeds one group with two generations of commits, a channel on it and a group the user is outside
// of, then reads them as u1 on d1. Queries go through fetch_conversation_state, and epochs reduces
// an answer to the list the tests compare. Some tests prune the log, revoke the device or change
// the roster between reads; those changes last until the test ends, so the order of steps matters.
// Canned answers cover the decoding alone. The catch-up read also writes to local state, which the
// last test reads back.
const std::string kMemberSince = "2026-01-02T03:04:05+00:00";

// Builds one log row for the seed. The sequence number depends on the epoch alone, so epoch 2 gets
// 12 and epoch 0 gets 10 in every generation. All rows carry the same commit payload, so the tests
// tell them apart by epoch. Without an added user the field is an explicit null.
nlohmann::json commit(int generation, int epoch, std::optional<std::string> adds = std::nullopt) {
  return {{"generation", generation}, {"epoch", epoch},
          {"seq", 10 + epoch},        {"sender_id", kMlsUser},
          {"commit", "Y29tbWl0"},     {"added_user_id", adds ? nlohmann::json(*adds) : nlohmann::json(nullptr)},
          {"added_device_ids", nullptr}, {"created_at", "2026-01-02T03:04:05Z"}};
}

class ConversationState : public testing::MlsTestbedTest {
 protected:
  void SetUp() override {
    MlsTestbedTest::SetUp();
    // A fatal failure in the base set-up only returns from that function, so without this check
    // the seeding would go on against an unfinished testbed.
    if (HasFatalFailure()) return;
    // c1 moved to generation 3; its log there holds epochs 0 to 2, epoch 1 added u2's device.
    // ch1 is a channel of c1's group; c-other is a group u1 is not in.
    seed({{"accounts", {{{"user_id", "u2"}, {"identity_version", 1}, {"account_id_pub", "a2V5"}}}},
          {"devices", {{{"user_id", "u2"}, {"device_id", "d2"}, {"public_key", ""}}}},
          {"conversations",
           {{{"id", "c1"},
             {"kind", "group"},
             {"roster", {{{"user_id", kMlsUser}, {"member_since", kMemberSince}}, {{"user_id", "u2"}, {"member_since", kMemberSince}}}},
             {"generations",
              {{{"generation", 2}, {"commits", {commit(2, 0)}}},
               {{"generation", 3},
                {"commits", {commit(3, 0), commit(3, 1, "u2"), commit(3, 2)}},
                {"group_info", {{"generation", 3}, {"epoch", 3}, {"group_info", "R0k="}}}}}},
             {"welcomes", {{{"id", "w1"}, {"user_id", kMlsUser}, {"device_id", kMlsDevice}, {"welcome", "V0U="}}}}},
            {{"id", "ch1"}, {"kind", "channel"}, {"group_id", "c1"}},
            {{"id", "c-other"},
             {"kind", "group"},
             {"roster", {{{"user_id", "u2"}, {"member_since", kMemberSince}}}},
             {"generations", {{{"generation", 0}, {"commits", {commit(0, 0)}}}}}}}}});
  }
  core::CoreResult<core::ConversationState> fetch(core::ConversationStateQuery query) {
    return run(fetch_conversation_state(handle(), std::move(query)));
  }
  // Keeps the order of the answer, so comparing the result also checks that commits arrive by
  // rising epoch.
  static std::vector<std::int64_t> epochs(const core::ConversationState& state) {
    std::vector<std::int64_t> out;
    for (const auto& c : state.commits) out.push_back(c.epoch);
    return out;
  }
};

TEST_F(ConversationState, AMemberReadsItsGenerationWithTheIdentitiesItsCommitsAdded) {
  auto state = fetch(conversation_state_query("c1", 3));
  ASSERT_TRUE(state) << state.error().display();
  // The caller gives only the conversation and generation; the user and device ids are filled in
  // on the way. Options that are not set travel as null and are not left out.
  EXPECT_EQ(bodies_sent_to(core::kConversationStatePath),
            std::vector<std::string>{R"({"queries":[{"conversation_id":"c1","generation":3,"since":null,)"
                                     R"("want_group_info_blob":false,"commit_at_epoch":null}],"user_id":"u1",)"
                                     R"("device_id":"d1"})"});
  EXPECT_EQ(state->conversation_id, "c1");
  EXPECT_TRUE(state->authorized);
  EXPECT_EQ(state->is_member, true);
  EXPECT_EQ(state->device_registered, true);
  EXPECT_TRUE(state->device_registered_at);
  // The time comes back exactly as seeded, with the offset written +00:00 and not turned into Z.
  EXPECT_EQ(state->member_since, kMemberSince);
  EXPECT_TRUE(state->welcome_pending);
  // The head is the epoch the group has reached, one past the last commit: epochs 0 to 2 are
  // logged, so it is 3.
  EXPECT_EQ(state->head, 3);
  EXPECT_EQ(state->head_generation, 3);
  EXPECT_EQ(state->generation, 3);
  EXPECT_EQ(epochs(*state), (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_EQ(state->hole, std::nullopt);
  EXPECT_EQ(state->pruned_below, std::nullopt);
  EXPECT_EQ(state->group_info, std::nullopt) << "the GroupInfo only when asked for";
  // Of the three commits only the one at epoch 1 names an added user, so there is one identity,
  // put together from the seeded account and device rows.
  ASSERT_EQ(state->added_identities.size(), 1u);
  EXPECT_EQ(state->added_identities[0].user_id, "u2");
  EXPECT_EQ(state->added_identities[0].account_id_pub, "a2V5");
  ASSERT_EQ(state->added_identities[0].devices.size(), 1u);
  EXPECT_EQ(state->added_identities[0].devices[0].device_id, "d2");
}

TEST_F(ConversationState, TheQueryChoosesGenerationLogStartGroupInfoAndOneCommit) {
  auto older = fetch(conversation_state_query("c1", 2));
  ASSERT_TRUE(older) << older.error().display();
  EXPECT_EQ(older->generation, 2);
  EXPECT_EQ(older->head_generation, 3);
  // The head belongs to the generation asked for: generation 2 holds only the commit at epoch 0,
  // so its head is 1, while head_generation still points to the newest, 3.
  EXPECT_EQ(older->head, 1);
  EXPECT_TRUE(older->added_identities.empty());

  // Without a generation the service picks the newest one, which the answer reports as 3.
  auto query = conversation_state_query("c1", std::nullopt);
  query.since = 2;
  query.want_group_info_blob = true;
  query.commit_at_epoch = 1;
  auto newest = fetch(query);
  ASSERT_TRUE(newest) << newest.error().display();
  EXPECT_EQ(newest->generation, 3);
  // since is inclusive, so 2 still lists the commit at epoch 2. The single commit asked for at
  // epoch 1 comes in its own field although it lies before that start.
  EXPECT_EQ(epochs(*newest), std::vector<std::int64_t>{2});
  EXPECT_EQ(newest->commit_at_epoch, "Y29tbWl0");
  EXPECT_EQ(newest->group_info, (core::GroupInfoState{.generation = 3, .epoch = 3, .group_info = "R0k="}));
  EXPECT_TRUE(newest->added_identities.empty()) << "the commit adding u2 is not listed";

  // The channel reads its group's MLS state under its own id.
  auto channel = fetch(conversation_state_query("ch1", std::nullopt));
  // ch1 was seeded without any commits, so a head of 3 can only come from c1's log.
  ASSERT_TRUE(channel) << channel.error().display();
  EXPECT_EQ(channel->conversation_id, "ch1");
  EXPECT_EQ(channel->head, 3);
}

TEST_F(ConversationState, PruningAndAMissingCommitShowInTheAnswer) {
  on_world([](testbed::DsWorld& world) {
    // These testbed helpers return an optional message, so an empty result means success. Pruning
    // generation 3 below epoch 1 removes just the commit at epoch 0.
    EXPECT_EQ(testbed::prune_commit_log(world, "c1", 3, 1), std::nullopt);
  });
  auto pruned = fetch(conversation_state_query("c1", 3));
  ASSERT_TRUE(pruned) << pruned.error().display();
  EXPECT_EQ(pruned->pruned_below, 1);
  EXPECT_EQ(epochs(*pruned), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(pruned->hole, std::nullopt) << "a pruned log is not a gap";
  EXPECT_EQ(pruned->head, 3);

  on_world([](testbed::DsWorld& world) {
    EXPECT_EQ(testbed::punch_commit_hole(world, "c1", std::nullopt, 1), std::nullopt);
    EXPECT_TRUE(testbed::punch_commit_hole(world, "c1", std::nullopt, 1)) << "no commit left at epoch 1";
  });
  auto holed = fetch(conversation_state_query("c1", 3));
  ASSERT_TRUE(holed) << holed.error().display();
  // After the pruning the log should start at epoch 1, but that commit is now gone and the first
  // one found is 2. Without the pruned floor the expected epoch would be 0, and every pruned log
  // would look broken. The head stays at 3 through both removals.
  EXPECT_EQ(holed->hole, (core::CommitHole{.found = 2, .expected = 1}));
  EXPECT_EQ(holed->head, 3);
}

TEST_F(ConversationState, OnlyAMemberWithALiveDeviceIsAuthorizedAndNoOneActsForAnother) {
  for (const std::string conversation : {"c-other", "no-such-conversation"}) {
    auto state = fetch(conversation_state_query(conversation, std::nullopt));
    // The read itself succeeds and the refusal is in the fields. Both conversations give the same
    // values, so the answer does not tell whether the conversation exists. A head of -1 means none
    // is disclosed: c-other does hold a commit.
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_FALSE(state->authorized) << conversation;
    EXPECT_EQ(state->is_member, false) << conversation;
    EXPECT_EQ(state->device_registered, true) << conversation;
    EXPECT_EQ(state->head, -1) << conversation;
    EXPECT_TRUE(state->commits.empty()) << conversation;
    EXPECT_FALSE(state->welcome_pending) << conversation;
  }

  struct Case {
    std::optional<std::string> user_id;
    std::optional<std::string> device_id;
    std::string error;
  };
  const Case cases[] = {
      {"u2", kMlsDevice,
       R"(ds_post /v1/mls/conversation-state 403 Forbidden: {"error":"forbidden","message":"user_id is not the signing user"})"},
      {kMlsUser, "d2",
       R"(ds_post /v1/mls/conversation-state 403 Forbidden: {"error":"forbidden","message":"device_id is not the signing device"})"},
  };
  for (const auto& c : cases) {
    // Built by hand because fetch_conversation_state fills in this device's own ids and could not
    // name someone else.
    core::ConversationStateRequest request{
        .queries = {conversation_state_query("c1", std::nullopt)}, .user_id = c.user_id, .device_id = c.device_id};
    auto refused = run(core::ds_conversation_state(handle(), request));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), c.error);
  }

  // A revoked device is not heard at all.
  on_world([](testbed::DsWorld& world) { world.devices.at({kMlsUser, kMlsDevice}).revoked = true; });
  auto revoked = fetch(conversation_state_query("c1", std::nullopt));
  ASSERT_FALSE(revoked);
  // Revocation has an error kind of its own, so a caller can tell it from other refusals without
  // reading the text. It comes last because the device stays revoked and could not make further
  // reads.
  EXPECT_EQ(revoked.error().kind(), core::CoreError::Kind::DeviceRevoked) << revoked.error().display();
}

TEST_F(ConversationState, TheAnswerIsTheQueriedConversationsEntryAndDecodesStrictly) {
  // Holds only the required fields; the lists, hole and group_info are left out. The heads 4 and 7
  // differ so that the head read shows which of the two entries was chosen.
  const std::string entry_c1 =
      R"({"conversation_id":"c1","authorized":true,"welcome_pending":false,"head":4,"head_generation":0,"generation":0})";
  const std::string entry_c9 =
      R"({"conversation_id":"c9","authorized":true,"welcome_pending":true,"head":7,"head_generation":0,"generation":0})";
  const std::string decode_error = "ds_post /v1/mls/conversation-state decode: error decoding response body";
  const std::string no_entry = "conversation-state returned no entry for c1";
  struct Case {
    unsigned status;
    std::string body;
    std::optional<std::int64_t> head;  // the entry read, by its head
    std::string error;
  };
  // The entry is found by its id, not its position: with c9 first, c1's head 4 is still the one
  // read. Null is accepted for group_info and hole, and unknown keys are ignored, but null for
  // commits is refused. A head must be present, whole and within 64 signed bits;
  // 9223372036854775808 is 2^63, one too many. An HTTP failure is reported with status and body,
  // not as a decode error.
  const Case cases[] = {
      {200, R"({"states":[]})", std::nullopt, no_entry},
      {200, R"({"states":[)" + entry_c9 + "]}", std::nullopt, no_entry},
      {200, R"({"states":[)" + entry_c9 + "," + entry_c1 + "]}", 4, ""},
      {200, R"({"states":[{"conversation_id":"c1","authorized":true,"welcome_pending":false,"head":-1,)"
            R"("head_generation":0,"generation":0,"group_info":null,"hole":null,"future":{"x":1}}]})",
       -1, ""},
      {200, R"({"states":[{"conversation_id":"c1","authorized":true,"welcome_pending":false,"head":4,)"
            R"("head_generation":0,"generation":0,"commits":null}]})",
       std::nullopt, decode_error},
      {200, R"({"states":[{"conversation_id":"c1","authorized":true,"welcome_pending":false,"head_generation":0,)"
            R"("generation":0}]})",
       std::nullopt, decode_error},
      {200, R"({"states":[{"conversation_id":"c1","authorized":true,"welcome_pending":false,"head":1.5,)"
            R"("head_generation":0,"generation":0}]})",
       std::nullopt, decode_error},
      {200, R"({"states":[{"conversation_id":"c1","authorized":true,"welcome_pending":false,)"
            R"("head":9223372036854775808,"head_generation":0,"generation":0}]})",
       std::nullopt, decode_error},
      {200, R"({"entries":[]})", std::nullopt, decode_error},
      {503, "down for upkeep", std::nullopt, "ds_post /v1/mls/conversation-state 503 Service Unavailable: down for upkeep"},
      {404, "", std::nullopt, "ds_post /v1/mls/conversation-state 404 Not Found: "},
  };
  for (const auto& c : cases) {
    answer_once(core::kConversationStatePath, c.status, c.body);
    auto state = fetch(conversation_state_query("c1", std::nullopt));
    // An expected head marks the cases that must read; in the others the exact error text is
    // compared.
    if (c.head) {
      ASSERT_TRUE(state) << c.body << ": " << state.error().display();
      EXPECT_EQ(state->conversation_id, "c1") << c.body;
      EXPECT_EQ(state->head, *c.head) << c.body;
      // Fields missing from the answer read as empty lists and unset optionals, so callers need no
      // separate check for absence.
      EXPECT_TRUE(state->commits.empty() && state->added_identities.empty() && !state->hole && !state->group_info);
    } else {
      ASSERT_FALSE(state) << c.body;
      EXPECT_EQ(state.error().display(), c.error) << c.body;
    }
  }
}

TEST_F(ConversationState, CatchUpTellsRosterKindGroupIdAndHeadAndRecordsTheGroupId) {
  // The last flag asks for the roster, as the body sent shows.
  auto group = run(fetch_catch_up(handle(), "c1", false, false, true));
  ASSERT_TRUE(group) << group.error().display();
  EXPECT_TRUE(group->authorized);
  EXPECT_EQ(group->kind, "group");
  // The group id joins the conversation id and its newest generation, 3, so it changes when the
  // group moves to another generation.
  EXPECT_EQ(group->mls_group_id, "c1#g3");
  EXPECT_EQ(group->conversation_ids, (std::vector<std::string>{"c1", "ch1"}));
  EXPECT_EQ(group->roster, (std::vector<std::string>{kMlsUser, "u2"}));
  EXPECT_EQ(group->head, (core::CatchUpHead{.generation = 3, .epoch = 3}));
  // The read has a side effect: the group id from an authorized answer is stored locally for this
  // conversation.
  EXPECT_EQ(conversation_group_id(state(), "c1"), "c1#g3");
  EXPECT_EQ(bodies_sent_to(core::kCatchUpPath),
            std::vector<std::string>{R"({"conversation_id":"c1","want_envelopes":false,"want_dm":false,)"
                                     R"("want_roster":true,"want_membership_version":false,"want_blocked":false,)"
                                     R"("user_id":"u1","device_id":"d1"})"});

  auto channel = run(fetch_catch_up(handle(), "ch1", false, false, false));
  ASSERT_TRUE(channel) << channel.error().display();
  EXPECT_EQ(channel->kind, "channel");
  // A channel shares the MLS group of its parent, so it has the same group id although its kind
  // and conversation id differ.
  EXPECT_EQ(channel->mls_group_id, "c1#g3");
  EXPECT_TRUE(channel->roster.empty()) << "the roster only when asked for";

  // Once u1 leaves, the answer is unauthorized and the recorded group id goes.
  on_world([](testbed::DsWorld& world) { std::erase_if(world.conversations.at("c1").roster, [](auto& m) { return m.user_id == kMlsUser; }); });
  // Losing membership is a successful answer with the flag off, not an error, so a caller has to
  // look at authorized. Such an answer also removes the id recorded above, or the device would go
  // on using a group it has left.
  auto left = run(fetch_catch_up(handle(), "c1", false, false, true));
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_FALSE(left->authorized);
  EXPECT_TRUE(left->mls_group_id.empty());
  EXPECT_EQ(left->head, std::nullopt);
  EXPECT_EQ(conversation_group_id(state(), "c1"), std::nullopt);

  // An unknown conversation is an error here, unlike the state read, which answers with an
  // unauthorized entry.
  auto unknown = run(fetch_catch_up(handle(), "nowhere", false, false, false));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().display().starts_with("ds_post /v1/conversations/catch-up 404 Not Found"))
      << unknown.error().display();
}

}  // namespace
}  // namespace venlox::engine::mls
