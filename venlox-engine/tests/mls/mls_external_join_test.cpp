// Rejoining by external commit against the testbed: a member (u2/e1) publishes its group's
// GroupInfo, this device (u1/d1) joins from it, loses its group on disk and joins again,
// and the member follows the commit log to the same epoch secret. A waiting Welcome is
// waited for, a missing GroupInfo is an error, lost races are retried five times, a lost
// answer is caught by the log, a GroupInfo signed by a revoked device is refused, and so is
// one the service places at a negative generation or epoch.
#include <limits>

#include "venlox/core/db/mls_kv.hpp"
#include "venlox/engine/mls/external_join.hpp"
#include "venlox/engine/mls/group_info_publication.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "member_group_fixture.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMlsUser;

// The member and the joining device each have their own database and meet only through the testbed
// service. The joiner's commit reaches group_ only by way of the service's log in
// member_follows().
class ExternalJoinRecovery : public testing::MemberGroupTest {
 protected:
  // The member publishes its group's GroupInfo as members do.
  void member_publishes() {
    auto published = run(publish_group_info(member_handle(), "c1"));
    ASSERT_TRUE(published && *published) << (published ? "nothing published" : published.error().display());
  }
  // Gives the GroupInfo the service holds for the first generation, or nullopt when the
  // conversation has no generation yet. It is a copy, so a later publish does not change it.
  std::optional<core::GroupInfoState> published_info() {
    std::optional<core::GroupInfoState> out;
    on_world([&](testbed::DsWorld& world) {
      auto& home = world.conversations.at("c1");
      if (!home.generations.empty()) out = home.generations.front().group_info;
    });
    return out;
  }
  // The member applies every logged commit it has not applied yet.
  void member_follows() {
    std::vector<core::CommitWire> log;
    // The log is copied out first, and the commits are applied after the callback has returned.
    on_world([&](testbed::DsWorld& world) { log = world.conversations.at("c1").generations.front().commits; });
    for (const auto& row : log) {
      // A commit's epoch is the one it starts from, so rows below the group's epoch are already in
      // it. With group_ at 1 and rows for epochs 0 and 1, the first is skipped and the second
      // applied.
      if (static_cast<std::uint64_t>(row.epoch) < group_.epoch()) continue;
      member_applies(group_, api::base64_decode(row.commit).value());
      // A fatal assertion inside member_applies() returns only from that helper. Without this
      // check the loop would go on to apply later commits to a group that missed one.
      if (HasFatalFailure()) return;
    }
  }
  // Takes the database mutex itself, as branch_marked() does, so tests call both before they take
  // a guard of their own.
  std::optional<grovekit::MlsGroup> local_group() {
    auto guard = run(state().db()->mutex.lock());
    LoadOutcome loaded = load_mls_group(*state().db()->connection, "c1", 0);
    if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) return std::move(*group);
    return std::nullopt;
  }
  bool branch_marked() {
    auto guard = run(state().db()->mutex.lock());
    return has_unconfirmed_join(*state().db()->connection, "c1", 0);
  }
  // Both sides export 32 bytes under the same label and context. The results match only when the
  // two groups share the same epoch secret.
  static grovekit::Secret exported(const grovekit::MlsGroup& group) {
    return grovekit::export_secret(group, "venlox-test", {}, 32).value();
  }
  core::CoreResult<ExternalJoinOutcome> join() { return run(external_join_group(handle(), "c1", kMlsUser)); }
  // The next `times` posts to the commits path get the canned status. Once uses_left is spent, the
  // service answers for itself again.
  void commits_answer(unsigned status, unsigned times) {
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = "/v1/commits",
                                              .uses_left = times,
                                              .status = status,
                                              .body = R"({"error":"conflict"})"});
    });
  }
};

TEST_F(ExternalJoinRecovery, ADeviceWhoseGroupWasDeletedRejoinsAndFollowsTheSameSecret) {
  member_publishes();
  auto first = join();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, ExternalJoinOutcome::Joined);
  member_follows();
  {
    auto local = local_group();
    ASSERT_TRUE(local);
    EXPECT_TRUE(exported(*local) == exported(group_));
    // The marker is gone because the service accepted the commit, so the group now counts as
    // confirmed.
    EXPECT_FALSE(branch_marked());
    auto guard = run(state().db()->mutex.lock());
    // Only the group state is wiped. What is kept beside it, such as the generation and the first
    // join's epoch, stays for the second join to find.
    ASSERT_TRUE(wipe_group_state(*state().db()->connection, *local));  // the group is lost on disk
  }
  // Goes through the other entry point. The database guard of the block above has already been
  // released here.
  auto again = run(external_join_group_locked(handle(), "c1", kMlsUser));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(*again, ExternalJoinOutcome::Joined);
  member_follows();
  auto local = local_group();
  ASSERT_TRUE(local);
  // The first join took the group from 0 to 1, the second from 1 to 2.
  EXPECT_EQ(local->epoch(), 2u);
  EXPECT_EQ(group_.members().size(), 2u);  // the earlier leaf went with the rejoin
  EXPECT_TRUE(exported(*local) == exported(group_));
  // The joiner republishes after its commit, so the service's GroupInfo is that of the new epoch
  // and not the one it joined from.
  EXPECT_EQ(published_info()->epoch, 2);
  // The join counts as the device's latest rotation of its own leaf, and its generation is kept.
  {
    auto guard = run(state().db()->mutex.lock());
    auto& db = *state().db()->connection;
    // The rotation record follows the newest join, while the join marker checked below stays at
    // the first join's epoch 1. The outer dereference unwraps the result, the inner one the
    // optional.
    EXPECT_EQ(**db.query_optional_integer("SELECT last_epoch FROM mls_self_update WHERE conversation_id = 'c1'"), 2);
    EXPECT_EQ(load_mls_generation(db, "c1"), 0);
    EXPECT_EQ(read_join_marker(db, "c1", 0), 1u);  // the first join's epoch is kept
  }
  EXPECT_EQ(bodies_sent_to("/v1/group-info").size(), 3u);  // the member once, this device after each join
  const std::string log = log_text();
  EXPECT_NE(log.find("[mls] external_join_group: u1:d1 joined c1 from epoch 0"), std::string::npos);
  EXPECT_NE(log.find("[mls] external_join_group: u1:d1 joined c1 from epoch 1"), std::string::npos);
}

TEST_F(ExternalJoinRecovery, AWaitingWelcomeIsWaitedForInstead) {
  member_publishes();
  // The member can add u1 only with a key package to add it by, so this device publishes packages
  // first.
  ASSERT_TRUE(run(rotate_key_packages(handle(), kMlsUser, testing::kMlsDevice, std::nullopt)));
  ASSERT_FALSE(add_u1(group_, "c1").empty());
  auto outcome = join();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, ExternalJoinOutcome::DeferredToWelcome);
  // Deferring leaves the Welcome to be processed elsewhere: the call itself creates no group.
  EXPECT_FALSE(local_group());
  EXPECT_NE(log_text().find("[mls] external_join: a Welcome for c1 is available \u2014 deferring to it"), std::string::npos);
}

TEST_F(ExternalJoinRecovery, WithoutAPublishedGroupInfoThereIsNothingToJoin) {
  // The member has a group but never published its GroupInfo, so the service has nothing to hand
  // out.
  auto outcome = join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "no GroupInfo stored for c1 \u2014 cannot external-join");
  EXPECT_FALSE(local_group());
}

TEST_F(ExternalJoinRecovery, FiveLostRacesExhaustTheAttemptsAndLeaveNoBranch) {
  member_publishes();
  // Five conflicts match the five attempts exactly, so no attempt reaches the service's own
  // answer.
  commits_answer(409, 5);
  auto outcome = join();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "external-join for c1: epoch contention, exhausted 5 attempts");
  // Each attempt stores its branch before the commit is submitted, so the last refused branch has
  // to be removed as well, together with its marker.
  EXPECT_FALSE(local_group());
  EXPECT_FALSE(branch_marked());
  const std::string log = log_text();
  EXPECT_NE(log.find("lost epoch race for c1 (attempt 1/5) \u2014 discarding local branch and retrying"), std::string::npos);
  EXPECT_NE(log.find("lost epoch race for c1 (attempt 5/5)"), std::string::npos);
}

TEST_F(ExternalJoinRecovery, AJoinThatLosesFourRacesWinsTheFifth) {
  member_publishes();
  // One conflict fewer than the limit: attempts 1 to 4 are refused and the fifth is taken by the
  // service.
  commits_answer(409, 4);
  auto outcome = join();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, ExternalJoinOutcome::Joined);
  member_follows();
  // Equal secrets show that the branch kept locally is the one whose commit was logged, not a
  // leftover of a lost attempt.
  EXPECT_TRUE(exported(*local_group()) == exported(group_));
}

TEST_F(ExternalJoinRecovery, ACommitTheLogHoldsIsAdoptedWhenItsAnswerWasLost) {
  member_publishes();
  testbed_.on_server_thread([&](testbed::Server& s) {
    // The commit is stored but the answer is a 502, so from the answer alone the join cannot tell
    // whether it won.
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::store_then_fail,
                                            .path = "/v1/commits",
                                            .uses_left = 1,
                                            .status = 502,
                                            .body = "upstream gone"});
  });
  auto outcome = join();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, ExternalJoinOutcome::Joined);
  // The log settles it: the row at epoch 0 is this device's own commit, so the branch is kept.
  // Discarding it would leave the device without the group it had just joined.
  EXPECT_NE(log_text().find("[mls] external_join: submit errored but our commit is canonical at epoch 0 for c1"),
            std::string::npos);
  EXPECT_FALSE(branch_marked());
}

TEST_F(ExternalJoinRecovery, AGroupInfoSignedByARevokedDeviceIsRefused) {
  member_publishes();
  // The revocation follows the publish, so a GroupInfo that was fine when published is judged by
  // the signer's standing at the time of the join.
  revoke_member_device("2026-03-01T00:00:00Z");
  auto outcome = join();
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().display().find("signed by u2:e1, which is not a certified device of a current member"),
            std::string::npos)
      << outcome.error().display();
  EXPECT_FALSE(local_group());
  // The refusal comes before anything is sent, so other members never see a commit from this join.
  EXPECT_TRUE(bodies_sent_to("/v1/commits").empty());
}

TEST_F(ExternalJoinRecovery, AConfirmedGroupStandsAndAFailedRosterReadDoesNotStopTheJoin) {
  member_publishes();
  // Only the roster read fails. The join goes on without a roster, which is allowed because the
  // signer is still certified.
  answer_once("/v1/conversations/catch-up", 503, "busy");
  auto first = join();
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_NE(log_text().find("[mls] external_join: roster read for c1 failed ("), std::string::npos);
  // The first join left a confirmed group, so this one stands down with a success value, not an
  // error, and leaves the group in place.
  auto second = join();
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, ExternalJoinOutcome::AlreadyConfirmed);
  EXPECT_NE(log_text().find("[mls] external_join_group: c1 already has a confirmed local group (attempt 1/5) \u2014 "
                            "standing down instead of replacing it"),
            std::string::npos);
}

TEST_F(ExternalJoinRecovery, AGroupInfoAtANegativeGenerationOrEpochIsNotJoined) {
  member_publishes();
  struct Case {
    std::int64_t generation;
    std::int64_t epoch;
  };
  // The smallest 64-bit value is included because it has no positive counterpart and becomes a
  // huge number when read as unsigned. The last case pairs a good generation with a bad epoch, so
  // both fields must be checked.
  for (const Case& c : {Case{-1, 0}, Case{std::numeric_limits<std::int64_t>::min(), 0}, Case{0, -1}}) {
    SCOPED_TRACE(::testing::Message() << "(" << c.generation << ", " << c.epoch << ")");
    on_world([&](testbed::DsWorld& world) {
      // The service's stored record is edited in place. Each case sets both fields, so nothing
      // carries over from the case before.
      auto& info = *world.conversations.at("c1").generations.front().group_info;
      info.generation = c.generation;
      info.epoch = c.epoch;
    });
    auto outcome = join();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(),
              fmt::format("the delivery service names generation {} epoch {} for c1 \u2014 cannot external-join",
                          c.generation, c.epoch));
    EXPECT_FALSE(local_group());
    EXPECT_FALSE(branch_marked());
  }
  // Checked once after the loop, so it covers all three cases.
  EXPECT_TRUE(bodies_sent_to("/v1/commits").empty());
}

TEST_F(ExternalJoinRecovery, AStoredGroupThatDoesNotReadIsNeitherJoinedOverNorDeleted) {
  member_publishes();
  ASSERT_TRUE(join());
  auto& db = *state().db()->connection;
  // Damage the joined group's tree row: the group no longer reads.
  ASSERT_TRUE(core::db::mls_kv_library_put(
      db, grovekit::mls_kv_key("Tree", crypto::as_bytes(std::string_view(R"({"value":{"vec":[99,49]}})"))),
      crypto::Bytes{0x00}));
  // With no marker the damaged group cannot pass for an unconfirmed branch, which a join may
  // replace.
  clear_unconfirmed_join(db, "c1", 0);
  // Row and post counts are taken after the damage, so any difference later is the second join's
  // doing.
  const auto rows_before = **db.query_optional_integer("SELECT COUNT(*) FROM mls_kv");
  const auto posts_before = bodies_sent_to("/v1/commits").size();
  auto outcome = join();
  ASSERT_TRUE(outcome) << outcome.error().display();
  // Unreadable is an outcome of its own, not an error: the rows stay on disk and no commit is sent
  // in their place.
  EXPECT_EQ(*outcome, ExternalJoinOutcome::Unreadable);
  EXPECT_EQ(**db.query_optional_integer("SELECT COUNT(*) FROM mls_kv"), rows_before);
  EXPECT_EQ(bodies_sent_to("/v1/commits").size(), posts_before);
  EXPECT_NE(log_text().find("[mls] external_join: c1 generation 0 holds a group this build cannot read ("),
            std::string::npos);
}

}  // namespace
}  // namespace venlox::engine::mls
