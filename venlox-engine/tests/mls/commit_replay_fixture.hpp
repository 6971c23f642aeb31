#pragma once
// Three devices against the in-process testbed: this device (u1/d1, "B"), a member of
// another account (u2/e1, "A") who builds the conversation's group with the group library
// and posts its commits to /v1/commits, and a third account's device (u3/f1, "C") with
// published key packages that A can add. B joins by Welcome and follows A's commits only
// through the commit-log replay.
#include <grovekit/group.hpp>

#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/core/ds/mls_state_calls.hpp"
#include "venlox/engine/before_merge.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "../support/welcome_member_fixture.hpp"

namespace venlox::engine::testing {

inline const std::string kThirdUser = "u3";
inline const std::string kThirdDevice = "f1";
inline const crypto::Bytes kThirdAccountSeed(32, 0x43);

class CommitReplayTest : public WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    auto rotated = run(mls::rotate_key_packages(handle(), kMlsUser, kMlsDevice, std::nullopt));
    ASSERT_TRUE(rotated) << rotated.error().display();
    open_peer(third_, kThirdUser, kThirdDevice, kThirdAccountSeed, 9);
    if (HasFatalFailure()) return;
    rotated = run(mls::rotate_key_packages(third_.handle(), kThirdUser, kThirdDevice, std::nullopt));
    ASSERT_TRUE(rotated) << rotated.error().display();
  }
  void TearDown() override {
    ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(20)));
    third_ = Peer{};
    WelcomeMemberTest::TearDown();
  }

  // A conversation whose roster holds all three users, its group made by A with B added and
  // B joined through its Welcome and its own update. A's group at the head of the log.
  grovekit::MlsGroup conversation_with_b(const std::string& id) {
    seed({{"conversations",
           {{{"id", id},
             {"kind", "group"},
             {"roster",
              {{{"user_id", kMlsUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", kMemberUser}, {"member_since", "2026-01-01T00:00:00+00:00"}},
               {{"user_id", kThirdUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}}}});
    grovekit::MlsGroup group = member_group(id);
    EXPECT_FALSE(add_u1(group, id).empty());
    auto polled = run(mls::poll_welcomes_with_rerun(handle(), kMlsUser, kMlsDevice, mls::WelcomePollContext{}));
    EXPECT_TRUE(polled) << polled.error().display();
    // The join ends with B's update of its own leaf (epoch 1 to 2); A follows the log.
    auto joined = local_group(id);
    EXPECT_TRUE(joined);
    EXPECT_EQ(joined ? joined->epoch() : 0u, 2u) << log_text();
    member_takes_logged_commit(group, id, 1);
    return group;
  }

  // A commits an update of its own leaf on the log's head, publishing the new epoch's
  // GroupInfo when asked.
  void member_self_update(grovekit::MlsGroup& group, const std::string& id, bool publish_group_info = false) {
    grovekit::CommitOptions update;
    update.force_self_update = true;
    submit_member_commit(group, id, std::move(update), std::nullopt, publish_group_info);
  }

  core::CoreResult<bool> replay(const std::string& id, std::optional<mls::ReplayBound> bound = std::nullopt,
                                std::shared_ptr<AnswerEnvelopes> envelopes = {}) {
    return run(mls::replay::process_pending_commits(
        handle(), mls::ReplayRequest{.conversation_id = id, .user_id = kMlsUser, .bound = bound,
                                     .envelopes = std::move(envelopes)}));
  }

  std::optional<grovekit::MlsGroup> local_group(const std::string& id) { return stored_group(state(), id); }

  // The next conversation-state answer is the true one for B's query, changed by `edit`.
  template <class Edit>
  void next_state_answer(const std::string& id, std::int64_t since, Edit edit) {
    auto query = mls::conversation_state_query(id, 0);
    query.since = since;
    auto view = run(mls::fetch_conversation_state(handle(), query));
    ASSERT_TRUE(view) << view.error().display();
    edit(*view);
    core::ConversationStateResponse answer{.states = {*view}};
    answer_once(core::kConversationStatePath, 200, api::to_wire_json(answer).dump());
  }

  std::vector<nlohmann::ordered_json> security_events() {
    std::vector<nlohmann::ordered_json> out;
    on_world([&](testbed::DsWorld& world) { out = world.security_events; });
    return out;
  }

  bool logged(std::string_view text) { return log_text().find(text) != std::string::npos; }

  Peer third_;
};

}  // namespace venlox::engine::testing
