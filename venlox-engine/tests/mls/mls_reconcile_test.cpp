// The group reconcile against the in-process testbed, with two accounts in one process:
// this device (u1/d1) creates a conversation's group and adds the other account's device
// (u2/e1), which joins by Welcome; claimed packages that name another device or carry an
// uncertified key are refused; a commit left staged by a crash is settled by the log; and
// a catch-up answer that does not vouch for the roster makes the pass stand down.
#include <grovekit/group.hpp>

#include "grovekit/key_package.hpp"
#include "venlox/engine/mls/commit_replay.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"
#include "venlox/engine/mls/welcome_intake.hpp"
#include "../support/welcome_member_fixture.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kKpSuite;
using testing::kMemberDevice;
using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;

const std::string kReconcileConversation = "conv-ab";

class Reconcile : public testing::WelcomeMemberTest {
 protected:
  void SetUp() override {
    WelcomeMemberTest::SetUp();
    if (HasFatalFailure()) return;
    seed_conversation(kReconcileConversation);
    ASSERT_TRUE(run(rotate_key_packages(member_handle(), kMemberUser, kMemberDevice, std::nullopt)));
  }

  core::CoreResult<ReconcileOutcome> reconcile() {
    return run(reconcile_with_retry(handle(), kReconcileConversation, kMlsUser));
  }
  static std::optional<grovekit::MlsGroup> group_in(core::AppState& state) { return stored_group(state, kReconcileConversation); }
  // The commit rows and the GroupInfo position the testbed keeps for generation 0.
  std::vector<core::CommitWire> logged_commits() {
    std::vector<core::CommitWire> out;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& generation : world.conversations.at(kReconcileConversation).generations) {
        if (generation.generation == 0) out = generation.commits;
      }
    });
    return out;
  }
  std::optional<std::int64_t> group_info_epoch() {
    std::optional<std::int64_t> out;
    on_world([&](testbed::DsWorld& world) {
      for (const auto& generation : world.conversations.at(kReconcileConversation).generations) {
        if (generation.generation == 0 && generation.group_info) out = generation.group_info->epoch;
      }
    });
    return out;
  }
  // The room data the relay recorded, after this device's background posts ended.
  std::vector<nlohmann::ordered_json> relayed() {
    EXPECT_TRUE(state().wait_for_tasks(std::chrono::seconds(10)));
    std::vector<nlohmann::ordered_json> out;
    on_world([&](testbed::DsWorld& world) { out = world.sent_data; });
    return out;
  }
  // u2/e1 takes its Welcome. Its join ends with an update of its own leaf, which this device
  // then replays from the log, so both hold the same epoch.
  void member_joins() {
    ASSERT_TRUE(run(poll_welcomes_with_rerun(member_handle(), kMemberUser, kMemberDevice, WelcomePollContext{})));
    auto replayed = run(replay::process_pending_commits(
        handle(), ReplayRequest{.conversation_id = kReconcileConversation, .user_id = kMlsUser}));
    ASSERT_TRUE(replayed) << replayed.error().display();
  }
  // Adds u2/e1 to a new group of this device and lets it join: epoch 1 by the add, 2 by the
  // member's own update.
  void both_joined() {
    ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
    auto outcome = reconcile();
    ASSERT_TRUE(outcome && outcome->added.size() == 1u);
    member_joins();
    ASSERT_EQ(group_in(member())->epoch(), 2u);
    ASSERT_EQ(group_in(state())->epoch(), 2u);
  }
  // Replaces u2/e1's published stock with one package.
  void stock_member_with(const grovekit::KeyPackage& package) {
    grovekit::Bytes encoded;
    grovekit::Writer writer(encoded);
    grovekit::write_key_package(writer, package);
    const std::string text = api::base64_encode(encoded);
    on_world([&](testbed::DsWorld& world) {
      auto& stock = world.key_packages[testbed::key_package_stock_key(kMemberUser, kMemberDevice)];
      stock.unclaimed = {core::PublishedKeyPackage{"ref-forged", text, 0x0052, std::nullopt}};
      stock.last_resort.clear();
    });
  }
  // Closes this device's database and opens it again, as a restart does.
  void reopen_database() {
    state().db()->connection.reset();
    auto conn = core::db::open_local_database(dir_, kMlsUser, std::vector<std::uint8_t>(32, 7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    state().db()->connection.emplace(std::move(*conn));
  }
  // Stages the membership commit a pass would submit, and sends nothing.
  ReconcileCommit stage_without_sending() {
    auto claimed = run(core::ds_claim_key_package(handle(), kMemberUser, kMemberDevice, 0x0052));
    EXPECT_TRUE(claimed && *claimed);
    auto directory = run(load_identity_directory(handle(), kMlsUser, {kMlsUser, kMemberUser}));
    EXPECT_TRUE(directory) << directory.error().display();
    auto staged = key_package_step(*state().db()->connection, state().ds().signers, kReconcileConversation, 0,
                                   {{kMemberUser, kMemberDevice, **claimed}}, {kMlsUser, kMemberUser},
                                   {kMlsUser, kMlsDevice}, {{kMlsUser, kMlsDevice}, {kMemberUser, kMemberDevice}},
                                   *directory);
    EXPECT_TRUE(staged && *staged && (*staged)->commit) << (staged ? "nothing staged" : staged.error().display());
    return std::move(**staged);
  }
  // Posts a staged commit to /v1/commits as this device's submission would.
  void post_commit(const ReconcileCommit& staged) {
    core::CommitSubmission submission{.conversation_id = kReconcileConversation,
                                      .generation = 0,
                                      .based_on_epoch = static_cast<std::int64_t>(staged.epoch_before),
                                      .closes_epoch = std::nullopt,
                                      .sender_id = kMlsUser,
                                      .commit = api::base64_encode(*staged.commit),
                                      .added_user_id = kMemberUser,
                                      .added_device_ids = kMemberDevice,
                                      .group_info = api::base64_encode(*staged.group_info),
                                      .welcomes = {{kMemberUser, kMemberDevice, api::base64_encode(*staged.welcome)}}};
    auto body = core::write_request_body(api::to_wire_json(submission), "ds_post");
    auto answer =
        run(core::ds_post(std::move(*body), handle(), std::string(core::kCommitsPath), core::RequestClass::Write));
    ASSERT_TRUE(answer && answer->status == 200);
  }
};

TEST_F(Reconcile, ACreatedGroupAddsTheOtherDeviceAndBothShareTheEpoch) {
  ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
  auto outcome = reconcile();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->added, (std::vector<DevicePair>{{kMemberUser, kMemberDevice}}));
  EXPECT_TRUE(outcome->removed.empty());
  EXPECT_EQ(outcome->epoch_before, 0u);
  EXPECT_EQ(outcome->epoch_after, 1u);

  const auto commits = logged_commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].epoch, 0);
  EXPECT_EQ(commits[0].added_user_id, kMemberUser);
  EXPECT_EQ(commits[0].added_device_ids, kMemberDevice);
  EXPECT_EQ(group_info_epoch(), 1);
  EXPECT_NE(log_text().find("[mls] reconcile: removing [], adding [u2:e1]"), std::string::npos);
  auto notices = relayed();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0]["room"], kReconcileConversation);
  EXPECT_EQ(notices[0]["payload"],
            nlohmann::ordered_json::parse(R"({"conversation_id":"conv-ab","epoch_after":1,"epoch_before":0,"type":"roster_changed"})"));
  // The notice's keys go out in their fixed order.
  const auto posted = bodies_sent_to("/v1/livekit/send-data");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_NE(posted[0].find(R"("payload":{"type":"roster_changed","conversation_id":"conv-ab","epoch_before":0,"epoch_after":1})"),
            std::string::npos)
      << posted[0];

  // The member joins at epoch 1 and updates its own leaf; both then hold epoch 2.
  member_joins();
  auto ours = group_in(state());
  auto theirs = group_in(member());
  ASSERT_TRUE(ours && theirs);
  EXPECT_EQ(ours->epoch(), 2u);
  EXPECT_EQ(theirs->epoch(), 2u);
  EXPECT_EQ(ours->pending_commit(), nullptr);
  EXPECT_EQ(exported(*ours), exported(*theirs));
  ASSERT_EQ(logged_commits().size(), 2u);
  EXPECT_EQ(logged_commits()[1].sender_id, kMemberUser);

  // In line with the roster now: a second pass changes nothing and announces nothing.
  const std::size_t notices_before = relayed().size();
  auto again = reconcile();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->added.empty() && again->removed.empty());
  EXPECT_EQ(logged_commits().size(), 2u);
  EXPECT_EQ(relayed().size(), notices_before);
}

TEST_F(Reconcile, AJoinedDeviceRotatesItsLeafOnceAndThenNotForAWeek) {
  both_joined();  // the join rotated the member's leaf as its last step
  EXPECT_EQ(group_in(member())->epoch(), 2u);
  EXPECT_EQ(**member_db().query_optional_integer(
                "SELECT last_epoch FROM mls_self_update WHERE conversation_id = 'conv-ab'"),
            2);
  const auto commits = logged_commits();
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[1].epoch, 1);
  EXPECT_EQ(commits[1].sender_id, kMemberUser);
  EXPECT_EQ(group_info_epoch(), 2);
  EXPECT_NE(log_text().find("[mls] self-update: rotated own leaf in conv-ab at epoch 1 \u2192 2"), std::string::npos);

  auto again = run(self_update_if_due(member_handle(), kReconcileConversation, kMemberUser));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(logged_commits().size(), 2u);
}

TEST_F(Reconcile, ARotationThatLosesTheEpochIsRolledBackAndRecordsNothing) {
  both_joined();
  // Both records are fresh (the creation, the join); without them the rotation is due on both.
  ASSERT_TRUE(under_db_lock(state(), [](core::db::Connection& db) { return db.execute("DELETE FROM mls_self_update"); }));
  ASSERT_TRUE(member_db().execute("DELETE FROM mls_self_update"));
  auto ours = run(self_update_if_due(handle(), kReconcileConversation, kMlsUser));
  ASSERT_TRUE(ours && *ours);
  // The member has not caught up: its rotation is built on epoch 2, which is taken. It is
  // rolled back and the member converges on the commit that won.
  auto theirs = run(self_update_if_due(member_handle(), kReconcileConversation, kMemberUser));
  ASSERT_TRUE(theirs) << theirs.error().display();
  EXPECT_FALSE(*theirs);
  auto group = group_in(member());
  EXPECT_EQ(group->epoch(), 3u);
  EXPECT_EQ(exported(*group), exported(*group_in(state())));
  EXPECT_EQ(group->pending_commit(), nullptr);
  EXPECT_EQ(**member_db().query_optional_integer("SELECT count(*) FROM mls_self_update"), 0);
  EXPECT_EQ(logged_commits().size(), 3u);
  EXPECT_EQ(log_text().find("[mls] self-update: converge-after-lost-race failed for conv-ab: "), std::string::npos)
      << log_text();
}

TEST_F(Reconcile, PackagesNamingAnotherDeviceOrAnUncertifiedKeyAreRefused) {
  ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
  auto forged = [this](std::string_view identity) {
    auto pair = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kKpSuite));
    grovekit::CredentialWithKey credential{grovekit::Credential::basic(crypto::Bytes(identity.begin(), identity.end())),
                                           grovekit::Bytes(pair->public_key().begin(), pair->public_key().end())};
    MlsKvStorage storage(member_db());
    auto built = grovekit::build_key_package(kKpSuite, *pair, credential, {}, storage);
    EXPECT_TRUE(built) << built.error().message();
    return std::move(built->key_package);
  };

  stock_member_with(forged("u2:e9"));
  auto other_device = reconcile();
  ASSERT_TRUE(other_device) << other_device.error().display();
  EXPECT_TRUE(other_device->added.empty());
  EXPECT_TRUE(other_device->refusals.empty());
  EXPECT_NE(log_text().find("[mls] reconcile: credential device 'e9' != 'e1' for user u2 \u2014 refusing"),
            std::string::npos)
      << log_text();

  stock_member_with(forged("u2:e1"));
  auto uncertified = reconcile();
  ASSERT_TRUE(uncertified) << uncertified.error().display();
  EXPECT_TRUE(uncertified->added.empty());
  ASSERT_EQ(uncertified->refusals.size(), 1u);
  EXPECT_EQ(uncertified->refusals[0].user_id, kMemberUser);
  EXPECT_EQ(uncertified->refusals[0].device_id, kMemberDevice);
  EXPECT_NE(log_text().find("[mls] reconcile: REFUSING to add u2:e1 \u2014 leaf not cross-signed by the claimed "
                            "account: " + uncertified->refusals[0].reason),
            std::string::npos);
  EXPECT_TRUE(logged_commits().empty());
  EXPECT_EQ(group_in(state())->epoch(), 0u);
}

TEST_F(Reconcile, ACommitStagedAndNeverSentIsClearedAndTheNewOneLands) {
  ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
  const ReconcileCommit never_sent = stage_without_sending();
  reopen_database();
  ASSERT_NE(group_in(state())->pending_commit(), nullptr);

  auto outcome = reconcile();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(outcome->added, (std::vector<DevicePair>{{kMemberUser, kMemberDevice}}));
  EXPECT_NE(log_text().find("[mls] reconcile: cleared the commit left staged in conv-ab at epoch 0"),
            std::string::npos)
      << log_text();
  const auto commits = logged_commits();
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_NE(commits[0].commit, api::base64_encode(*never_sent.commit));
  EXPECT_EQ(group_in(state())->epoch(), 1u);
  // The member joins the epoch that landed, not the one that was dropped (then updates its
  // leaf, which this device follows).
  member_joins();
  EXPECT_EQ(group_in(member())->epoch(), 2u);
  EXPECT_EQ(exported(*group_in(state())), exported(*group_in(member())));
}

TEST_F(Reconcile, ACommitTheLogHoldsIsMergedNotBuiltAgain) {
  ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
  const ReconcileCommit sent = stage_without_sending();
  post_commit(sent);  // the answer never came back
  reopen_database();

  auto outcome = reconcile();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->added.empty());
  EXPECT_NE(log_text().find("[mls] reconcile: merged a dangling pending commit in conv-ab (0 \u2192 1)"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(logged_commits().size(), 1u);
  auto ours = group_in(state());
  EXPECT_EQ(ours->epoch(), 1u);
  EXPECT_EQ(ours->pending_commit(), nullptr);
  member_joins();
  EXPECT_EQ(group_in(member())->epoch(), 2u);
  EXPECT_EQ(exported(*group_in(state())), exported(*group_in(member())));
}

TEST_F(Reconcile, ACatchUpAnswerThatDoesNotVouchForTheRosterMakesThePassStandDown) {
  ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
  // Each of these would read as "every other member left".
  const std::string answers[] = {
      R"({"authorized":false,"mls_group_id":"","kind":"group","conversation_ids":[],"roster":[]})",
      R"({"authorized":false,"mls_group_id":"conv-ab","kind":"group","conversation_ids":[],"roster":["u1","u2"]})",
      R"({"authorized":true,"mls_group_id":"conv-ab","kind":"group","conversation_ids":[],"roster":["u2"]})",
  };
  for (const auto& answer : answers) {
    answer_once("/v1/conversations/catch-up", 200, answer);
    auto outcome = reconcile();
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->added.empty() && outcome->removed.empty()) << answer;
  }
  EXPECT_NE(log_text().find("[reconcile] standing down for conv-ab: the catch-up answer is not authorized"),
            std::string::npos);
  EXPECT_NE(log_text().find("[reconcile] standing down for conv-ab: the catch-up roster (1 member(s)) does not hold u1"),
            std::string::npos);
  EXPECT_TRUE(logged_commits().empty());
  EXPECT_TRUE(bodies_sent_to("/v1/key-packages/claim").empty());
  EXPECT_TRUE(bodies_sent_to("/v1/commits").empty());
  EXPECT_EQ(group_in(state())->epoch(), 0u);
  // The same pass with the service's own answer adds the member.
  auto honest = reconcile();
  ASSERT_TRUE(honest) << honest.error().display();
  EXPECT_EQ(honest->added.size(), 1u);
}

TEST_F(Reconcile, ThreeLostEpochRacesGiveUpWithAnEmptyOutcome) {
  ASSERT_TRUE(run(init_mls_group(handle(), kReconcileConversation, kMlsUser)));
  // Every submission meets a service that says the epoch was taken.
  testbed_.on_server_thread([&](testbed::Server& s) {
    s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                            .path = "/v1/commits",
                                            .uses_left = 10,
                                            .status = 409,
                                            .body = R"({"error":"conflict"})"});
  });
  auto outcome = reconcile();
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->added.empty());
  EXPECT_EQ(outcome->epoch_before, 0u);
  EXPECT_EQ(outcome->epoch_after, 0u);
  const std::string log = log_text();
  EXPECT_NE(log.find("[mls] reconcile: conv-ab: pass 1/3 lost the epoch race \u2014 retrying on the converged epoch"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[mls] reconcile: conv-ab: pass 2/3 lost the epoch race \u2014 retrying on the converged epoch"),
            std::string::npos);
  EXPECT_NE(log.find("[mls] reconcile: conv-ab: pass 3/3 lost the epoch race \u2014 giving up this time; the next "
                     "reconcile or backstop retries"),
            std::string::npos);
  EXPECT_EQ(log.find("pass 4/3"), std::string::npos);
  auto group = group_in(state());
  EXPECT_EQ(group->epoch(), 0u);
  EXPECT_EQ(group->pending_commit(), nullptr);
  EXPECT_TRUE(logged_commits().empty());
}

}  // namespace
}  // namespace venlox::engine::mls
