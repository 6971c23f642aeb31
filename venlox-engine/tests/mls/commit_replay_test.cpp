// Following the commit log against the in-process testbed: B reaches A's epoch and shares
// the group's secrets with a device A added after B joined; a leaf whose key its account
// never certified stays applied, is reported and handed to the reconcile; gaps the service
// explains drop the group for a rebuild while an unexplained one holds; a row that is not
// base64 fails at its own epoch; bounds stop the replay where told, and each commit waits
// for the messages of the epoch it closes; B's own commit is adopted from the log and a
// pending commit that never landed is dropped.
#include <grovekit/commit.hpp>

#include "commit_replay_fixture.hpp"
#include "venlox/core/ds/confirmed_heads.hpp"
#include "venlox/engine/mls/commit_row_apply.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/pending_commits.hpp"
#include "venlox/testbed/mls_world.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kMemberUser;
using testing::kMlsDevice;
using testing::kMlsUser;
using testing::kThirdDevice;
using testing::kThirdUser;

class CommitReplay : public testing::CommitReplayTest {
 protected:
  // A key package for u3/f1 signed with a key u3's account never certified for f1.
  grovekit::KeyPackage uncertified_package_for_third() {
    const auto scheme = grovekit::signature_scheme(testing::kKpSuite);
    auto signer = grovekit::generate_signature_key_pair(scheme);
    const std::string identity = kThirdUser + ":" + kThirdDevice;
    grovekit::CredentialWithKey credential{grovekit::Credential::basic(grovekit::Bytes(identity.begin(), identity.end())),
                                           signer->public_key()};
    uncertified_key_ = signer->public_key();
    MlsKvStorage scratch(member_db());
    auto built = grovekit::build_key_package(testing::kKpSuite, *signer, credential, {}, scratch);
    EXPECT_TRUE(built) << built.error().message();
    return std::move(built->key_package);
  }
  // The content B stored for message `id`, if any.
  std::optional<std::string> stored_content(const std::string& id) {
    auto content = under_db_lock(state(), [&](core::db::Connection& db) {
      return db.query_optional_text("SELECT content FROM message WHERE id = ?1", {std::string_view(id)});
    });
    EXPECT_TRUE(content) << content.error().display();
    return content ? *content : std::nullopt;
  }
  grovekit::Bytes uncertified_key_;
};

TEST_F(CommitReplay, AfterADeviceIsAddedBReachesTheHeadAndSharesTheEpochWithIt) {
  grovekit::MlsGroup a = conversation_with_b("conv1");
  auto package = claim_key_package(member_handle(), kThirdUser, kThirdDevice);
  ASSERT_TRUE(package);
  add_device(a, "conv1", std::move(*package), kThirdUser, kThirdDevice);
  member_self_update(a, "conv1");

  // The command resolves the conversation and replays under the group lock.
  auto processed = run(process_pending_commits(handle(), "conv1", kMlsUser));
  ASSERT_TRUE(processed) << processed.error().display();
  auto b = local_group("conv1");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), a.epoch());
  EXPECT_EQ(b->members().size(), 3u);

  auto polled = run(poll_welcomes_with_rerun(third_.handle(), kThirdUser, kThirdDevice, WelcomePollContext{}));
  ASSERT_TRUE(polled) << polled.error().display();
  // C joined at the add, followed A's later self-update through its own replay and ended its
  // join with an update of its own leaf (epoch 4 to 5), which B replays and A takes in.
  auto c_replay = run(replay::process_pending_commits(
      third_.handle(), ReplayRequest{.conversation_id = "conv1", .user_id = kThirdUser}));
  ASSERT_TRUE(c_replay) << c_replay.error().display();
  ASSERT_TRUE(run(process_pending_commits(handle(), "conv1", kMlsUser)));
  b = local_group("conv1");
  ASSERT_TRUE(b);
  member_takes_logged_commit(a, "conv1", 4);
  auto c_loaded = load_mls_group(third_.db(), "conv1", 0);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(c_loaded));
  const auto& c = std::get<grovekit::MlsGroup>(c_loaded);
  EXPECT_EQ(c.epoch(), 5u);
  EXPECT_EQ(c.epoch(), b->epoch());
  EXPECT_EQ(exported(*b), exported(c));
  EXPECT_EQ(exported(*b), exported(a));
  EXPECT_FALSE(logged("flagging for eviction"));
  EXPECT_TRUE(security_events().empty());
}

TEST_F(CommitReplay, ALeafItsAccountNeverCertifiedStaysAppliedIsReportedAndHandedToTheReconcile) {
  grovekit::MlsGroup a = conversation_with_b("conv2");
  add_device(a, "conv2", uncertified_package_for_third(), kThirdUser, kThirdDevice);

  auto replayed = replay("conv2");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  // Applied, to stay on the canonical branch. The eviction below runs as a task of its own
  // and may already have moved the group one commit further by the time it is read here.
  auto b = local_group("conv2");
  ASSERT_TRUE(b);
  if (b->epoch() == a.epoch()) { EXPECT_EQ(exported(*b), exported(a)); }
  else EXPECT_EQ(b->epoch(), a.epoch() + 1);
  EXPECT_TRUE(logged("[mls] process_pending_commits: commit seq 3 epoch 2 in conv2 added a leaf for u3:f1 that is NOT "
                     "cross-signed by that account (leaf signature key is not the certified device key) \u2014 applied "
                     "to stay on the canonical branch; flagging for eviction"))
      << log_text();
  auto events = security_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["kind"], "uncertified_mls_leaf");
  EXPECT_EQ(events[0]["event"]["device_id"], kThirdDevice);
  EXPECT_EQ(events[0]["event"]["metadata"],
            "conversation=conv2 user=u3 epoch=2 reason=leaf signature key is not the certified device key");
  // The background reconcile removes the leaf whose key u3's account never certified.
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(30)));
  EXPECT_FALSE(logged("eviction reconcile for conv2 failed")) << log_text();
  b = local_group("conv2");
  ASSERT_TRUE(b);
  for (const auto& member : b->members()) {
    const std::string identity(member.credential.serialized_credential_content.begin(),
                               member.credential.serialized_credential_content.end());
    EXPECT_NE(member.signature_key, uncertified_key_) << identity << " still holds the uncertified key";
  }
  EXPECT_EQ(b->epoch(), a.epoch() + 1) << "the add was applied and the eviction is one commit of its own";
}

// Each case leaves a gap between B's epoch (2) and the log's next row; `explained` tells
// whether the service's answer accounts for it.
enum class Gap { pruned_above, hole_at_local_epoch, missing_row_undeclared };
struct GapCase {
  const char* name;
  Gap gap;
  bool explained;
  const char* line;
};

class CommitReplayGaps : public CommitReplay, public ::testing::WithParamInterface<GapCase> {
 protected:
  void make_gap(Gap gap, const std::string& id) {
    switch (gap) {
      case Gap::pruned_above:
        on_world([&](testbed::DsWorld& world) { ASSERT_FALSE(testbed::prune_commit_log(world, id, 0, 4)); });
        break;
      case Gap::hole_at_local_epoch:
        on_world([&](testbed::DsWorld& world) { ASSERT_FALSE(testbed::punch_commit_hole(world, id, 0, 2)); });
        break;
      case Gap::missing_row_undeclared:
        next_state_answer(id, 2, [](core::ConversationState& view) {
          std::erase_if(view.commits, [](const core::CommitWire& c) { return c.epoch == 2; });
          view.hole.reset();
          view.pruned_below.reset();
        });
        break;
    }
  }
};

TEST_P(CommitReplayGaps, AnExplainedGapDropsTheGroupAndAnUnexplainedOneHolds) {
  const GapCase& gap = GetParam();
  grovekit::MlsGroup a = conversation_with_b("conv3");
  for (int i = 0; i < 3; ++i) member_self_update(a, "conv3", i == 2);  // epochs 2 to 4 logged, GroupInfo at 5
  make_gap(gap.gap, "conv3");

  auto replayed = replay("conv3");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  EXPECT_TRUE(logged(gap.line)) << log_text();
  auto b = local_group("conv3");
  if (gap.explained) {
    EXPECT_TRUE(logged("[mls] process_pending_commits: group conv3 was deleted during processing \u2014 "
                       "external-joining to recover"))
        << log_text();
    // Rebuilt by external commit on the published GroupInfo; A follows B's commit.
    EXPECT_TRUE(logged("[mls] external_join_group: u1:d1 joined conv3 from epoch 5")) << log_text();
    ASSERT_TRUE(b) << "the dropped group is rebuilt";
    member_takes_logged_commit(a, "conv3", 5);
    EXPECT_EQ(b->epoch(), a.epoch());
    EXPECT_EQ(exported(*b), exported(a));
  } else {
    ASSERT_TRUE(b);
    EXPECT_EQ(b->epoch(), 2u);
    // Nothing was lost: with the true answer the next pass follows the log to its head.
    ASSERT_TRUE(replay("conv3"));
    b = local_group("conv3");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->epoch(), a.epoch());
    EXPECT_EQ(exported(*b), exported(a));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, CommitReplayGaps,
    ::testing::Values(
        GapCase{"PrunedAboveTheLocalEpoch", Gap::pruned_above, true,
                "[mls] process_pending_commits: epoch gap for conv3: expected 2, got 4 (hole=None pruned_below=Some(4)) "
                "\u2014 dropping local group to recover via external join"},
        GapCase{"AHoleAtTheLocalEpoch", Gap::hole_at_local_epoch, true,
                "[mls] process_pending_commits: conv3 generation 0 has a HOLE \u2014 expected epoch 2, found 3."},
        GapCase{"ARowMissingWithNoPruneOrHoleDeclared", Gap::missing_row_undeclared, false,
                "[mls] process_pending_commits: epoch gap for conv3: expected 2, got 3 \u2014 but the DS declared no "
                "prune or hole covering it (hole=None pruned_below=None). Holding at 2 rather than destroying MLS "
                "state on an unexplained batch"}),
    [](const ::testing::TestParamInfo<GapCase>& info) { return std::string(info.param.name); });

TEST_F(CommitReplay, ARowThatIsNotBase64FailsAtItsOwnEpochNotTheWholePass) {
  grovekit::MlsGroup a = conversation_with_b("conv4");
  member_self_update(a, "conv4");
  member_self_update(a, "conv4");
  next_state_answer("conv4", 2, [](core::ConversationState& view) {
    for (auto& c : view.commits) {
      if (c.epoch == 3) c.commit = "this is *not* base64";
    }
  });

  auto replayed = replay("conv4");
  ASSERT_TRUE(replayed) << "one bad row must not fail every pass: " << replayed.error().display();
  EXPECT_FALSE(*replayed);
  // The good row before it was applied; the bad one is the recovery road at epoch 3.
  EXPECT_TRUE(logged("[mls] process_pending_commits: deserialize failed for conv4 at epoch 3: commit_data: invalid "
                     "base64 from DS: "))
      << log_text();
  EXPECT_TRUE(logged("[mls] process_pending_commits: conv4 cannot advance past epoch 3 (MalformedCommit) \u2014 "
                     "recovering rather than wedging (#680)"));
  EXPECT_FALSE(local_group("conv4")) << "the group that cannot follow the log is wiped for a rebuild";
  EXPECT_TRUE(logged("[mls] process_pending_commits: group conv4 was deleted during processing"));
}

TEST_F(CommitReplay, ARowThatCannotAdvanceTheGroupFailsWithItsReasonAndWipesTheGroup) {
  // Rows that are no commit of this group: another conversation's commit, a Welcome, bytes
  // that are no MLS message, and text that is not base64.
  grovekit::MlsGroup other = conversation_with_b("other");
  member_self_update(other, "other");
  std::string other_commit;
  on_world([&](testbed::DsWorld& world) { other_commit = world.conversations["other"].generations[0].commits[1].commit; });
  seed_conversation("welcomed");
  grovekit::MlsGroup welcomed = member_group("welcomed");
  const std::string welcome = add_u1(welcomed, "welcomed");
  const std::string garbage = api::base64_encode(crypto::as_bytes("no MLS message"));

  struct Case {
    std::string row;
    ReplayFailure failure;
    std::string line;
  };
  const Case cases[] = {
      {other_commit, ReplayFailure::WrongGroup, "[mls] process_pending_commits: commit-log row at epoch 1 for t0 names a "
                                                "different group id (other) \u2014 recovering via external-join"},
      {welcome, ReplayFailure::NotAProtocolMessage,
       "[mls] process_pending_commits: protocol msg failed for t1 at epoch 1: a Welcome is not a public or private "
       "message"},
      {garbage, ReplayFailure::MalformedCommit, "[mls] process_pending_commits: deserialize failed for t2 at epoch 1: "},
      {"%%", ReplayFailure::MalformedCommit,
       "[mls] process_pending_commits: deserialize failed for t3 at epoch 1: commit_data: invalid base64 from DS: "},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::string id = "t" + std::to_string(i);
    conversation_with_b(id);
    RowOutcome outcome =
        under_db_lock(state(), [&](core::db::Connection& db) { return apply_commit_row(db, id, 0, cases[i].row, 1); });
    ASSERT_TRUE(std::holds_alternative<ReplayFailure>(outcome)) << id;
    EXPECT_EQ(std::get<ReplayFailure>(outcome), cases[i].failure) << id;
    EXPECT_TRUE(logged(cases[i].line)) << id << "\n" << log_text();
    EXPECT_FALSE(local_group(id)) << id << ": a group that cannot take the row is wiped whole";
  }
}

TEST_F(CommitReplay, ABoundAtTheSameGenerationStopsAtTheFirstRowAtOrPastIt) {
  grovekit::MlsGroup a = conversation_with_b("conv5");
  for (int i = 0; i < 3; ++i) member_self_update(a, "conv5");

  ASSERT_TRUE(replay("conv5", ReplayBound{.generation = 0, .epoch = 3}));
  auto b = local_group("conv5");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), 3u);
  EXPECT_TRUE(logged("[mls] process_pending_commits: conv5 holding at epoch 3 \u2014 commit at epoch 3 landed after "
                     "this pass fetched its envelopes (bound ReplayBound { generation: 0, epoch: 3 }); the next pass "
                     "applies it"))
      << log_text();
}

// The replay stores each epoch's messages before it merges the commit that closes it: A
// writes at each of ten epochs (2 to 11) and commits after each, and B, which never
// ingested, reads every message. The first ones stand before more commits than a group
// keeps past epochs for, so only an open before each merge can still read them.
TEST_F(CommitReplay, EachCommitIsMergedOnlyAfterTheMessagesOfTheEpochItCloses) {
  constexpr int kPosts = static_cast<int>(kKeptPastEpochs) + 2;
  grovekit::MlsGroup a = conversation_with_b("conv6");
  for (int i = 0; i < kPosts; ++i) {
    member_posts(a, "conv6", testing::test_ulid(testing::kIngestT0, 60 + i), fmt::format("at epoch {}", a.epoch()));
    member_self_update(a, "conv6");
  }
  auto replayed = replay("conv6");
  ASSERT_TRUE(replayed) << replayed.error().display();
  auto b = local_group("conv6");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), 2u + kPosts);
  for (int i = 0; i < kPosts; ++i) {
    const auto content = stored_content(testing::test_ulid(testing::kIngestT0, 60 + i));
    ASSERT_TRUE(content) << "the message of epoch " << 2 + i << " is not stored\n" << log_text();
    EXPECT_EQ(*content, fmt::format("at epoch {}", 2 + i));
  }
}

// When the conversation's envelopes cannot be read, nothing is merged: the group stays at
// its epoch and the next pass retries.
TEST_F(CommitReplay, WithoutTheEnvelopesOfItsEpochTheReplayHoldsBeforeItsFirstMerge) {
  grovekit::MlsGroup a = conversation_with_b("conv6");
  member_posts(a, "conv6", testing::test_ulid(testing::kIngestT0, 70), "unread");
  for (int i = 0; i < 2; ++i) member_self_update(a, "conv6");
  answer_once(core::kCatchUpPath, 503, R"({"error":"unavailable"})");
  auto replayed = replay("conv6");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  auto b = local_group("conv6");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), 2u);
  EXPECT_TRUE(logged("[mls] process_pending_commits: conv6 holding at epoch 2 \u2014 its envelopes could not be read"))
      << log_text();
  EXPECT_FALSE(stored_content(testing::test_ulid(testing::kIngestT0, 70)));
  // Once the envelopes read, the same replay stores the message and reaches the head.
  ASSERT_TRUE(replay("conv6"));
  EXPECT_EQ(local_group("conv6")->epoch(), 4u);
  EXPECT_EQ(stored_content(testing::test_ulid(testing::kIngestT0, 70)), "unread") << log_text();
}

TEST_F(CommitReplay, WithoutAGroupOrAGroupInfoItAwaitsAWelcomeAndOwesAPoll) {
  seed_conversation("conv7");
  ASSERT_FALSE(state().welcomes().welcomes_owed.load());
  auto replayed = replay("conv7");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  EXPECT_TRUE(logged("[mls] process_pending_commits: no local group for conv7 and no published GroupInfo \u2014 "
                     "awaiting a Welcome"));
  EXPECT_TRUE(state().welcomes().welcomes_owed.load());
  EXPECT_FALSE(logged("external-join failed"));
}

TEST_F(CommitReplay, TheCommandMakesUpTheOwedWelcomePollAfterTheReplay) {
  seed_conversation("conv7");
  ASSERT_TRUE(bodies_sent_to(core::kFetchWelcomesPath).empty());
  auto processed = run(mls::process_pending_commits(handle(), "conv7", kMlsUser));
  ASSERT_TRUE(processed) << processed.error().display();
  EXPECT_TRUE(logged("awaiting a Welcome"));
  EXPECT_FALSE(state().welcomes().welcomes_owed.load());
  EXPECT_EQ(bodies_sent_to(core::kFetchWelcomesPath).size(), 1u) << log_text();
}

TEST_F(CommitReplay, WithoutAGroupButWithAPublishedGroupInfoItJoinsByExternalCommit) {
  seed_conversation("conv15");
  on_world([](testbed::DsWorld& world) {
    world.conversations["conv15"].generations.push_back(testbed::DsGeneration{
        .generation = 0, .head = 1, .group_info = core::GroupInfoState{.generation = 0, .epoch = 1, .group_info = "AAAA"}});
  });
  auto replayed = replay("conv15");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  EXPECT_FALSE(logged("awaiting a Welcome"));
  EXPECT_TRUE(logged("[mls] process_pending_commits: no local group for conv15, external-join failed: ")) << log_text();
  EXPECT_FALSE(state().welcomes().welcomes_owed.load());
}

TEST_F(CommitReplay, AGroupDeletedOnDiskIsRejoinedByExternalCommitAndSharesTheEpochWithA) {
  grovekit::MlsGroup a = conversation_with_b("conv17");
  member_self_update(a, "conv17", true);
  ASSERT_TRUE(run(forget_group(state(), "conv17", 0)));
  ASSERT_FALSE(local_group("conv17"));

  auto replayed = replay("conv17");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_TRUE(logged("[mls] external_join_group: u1:d1 joined conv17 from epoch 3")) << log_text();
  auto b = local_group("conv17");
  ASSERT_TRUE(b);
  member_takes_logged_commit(a, "conv17", 3);
  EXPECT_EQ(b->epoch(), a.epoch());
  EXPECT_EQ(exported(*b), exported(a));
}

TEST_F(CommitReplay, WithoutAGroupButAWelcomePendingItDefersToTheWelcome) {
  seed_conversation("conv8");
  grovekit::MlsGroup a = member_group("conv8");
  ASSERT_FALSE(add_u1(a, "conv8").empty());  // B does not poll

  auto replayed = replay("conv8");
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_TRUE(logged("[mls] process_pending_commits: no local group for conv8 but an undelivered Welcome targets this "
                     "device \u2014 deferring to the Welcome path"));
  EXPECT_FALSE(logged("external-join failed"));
  EXPECT_FALSE(logged("external-joining to recover"));
  EXPECT_FALSE(local_group("conv8"));
  EXPECT_EQ(waiting_welcome_ids().size(), 1u);
}

// B stages a self-update as its pending commit; `post` decides whether it reaches the log.
class OwnCommit : public CommitReplay {
 protected:
  void stage_self_update(const std::string& id, bool post) {
    std::uint64_t based_on = 0;
    std::optional<grovekit::MlsMessage> staged_commit;
    under_db_lock(state(), [&](core::db::Connection& db) {
      auto ready = require_mls_group(db, state().ds().signers, id, 0);
      ASSERT_TRUE(ready) << ready.error().display();
      grovekit::CommitOptions update;
      update.force_self_update = true;
      MlsKvStorage storage(db);
      auto psks = grovekit::load_commit_psks(ready->group, storage, update);
      ASSERT_TRUE(psks);
      auto built = grovekit::build_commit(ready->group, update, std::move(*psks), *ready->signer);
      ASSERT_TRUE(built) << built.error().message();
      based_on = ready->group.epoch();
      auto staged = grovekit::stage_commit(ready->group, storage, std::move(*built));
      ASSERT_TRUE(staged) << staged.error().message();
      staged_commit = std::move(staged->commit);
    });
    ASSERT_TRUE(staged_commit);
    if (!post) return;
    auto commit = grovekit::encode_mls_message(*staged_commit);
    core::CommitSubmission submission{.conversation_id = id,
                                      .generation = 0,
                                      .based_on_epoch = static_cast<std::int64_t>(based_on),
                                      .closes_epoch = static_cast<std::int64_t>(based_on),
                                      .sender_id = kMlsUser,
                                      .commit = api::base64_encode(*commit)};
    auto body = core::write_request_body(api::to_wire_json(submission), "ds_post");
    auto answer =
        run(core::ds_post(std::move(*body), handle(), std::string(core::kCommitsPath), core::RequestClass::Write));
    ASSERT_TRUE(answer && answer->status == 200);
  }
};

TEST_F(OwnCommit, ALoggedCommitOfThisDeviceIsAdoptedByMergingItsPendingCommit) {
  conversation_with_b("conv9");
  stage_self_update("conv9", true);
  ASSERT_TRUE(replay("conv9"));
  auto b = local_group("conv9");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), 3u);
  EXPECT_EQ(b->pending_commit(), nullptr);
  EXPECT_TRUE(logged("[mls] process_pending_commits: adopted our own commit at epoch 2 for conv9")) << log_text();
}

TEST_F(OwnCommit, APendingCommitThatNeverLandedIsClearedAfterTheReplay) {
  conversation_with_b("conv10");
  stage_self_update("conv10", false);
  ASSERT_TRUE(replay("conv10"));
  auto b = local_group("conv10");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), 2u);
  EXPECT_EQ(b->pending_commit(), nullptr);
  EXPECT_TRUE(logged("[mls] process_pending_commits: cleared a dangling pending commit for conv10 (never landed) to "
                     "avoid a phantom-epoch merge"));
}

TEST_F(CommitReplay, ACommitThatRemovesThisDeviceOpensItsTimeOutsideTheTree) {
  grovekit::MlsGroup a = conversation_with_b("conv11");
  grovekit::CommitOptions remove;
  remove.own_proposals.push_back(grovekit::RemoveProposal{1});  // B's leaf, added second
  submit_member_commit(a, "conv11", std::move(remove), std::nullopt);

  ASSERT_TRUE(replay("conv11"));
  EXPECT_EQ(under_db_lock(state(), [](core::db::Connection& db) { return read_left_tree(db, "conv11", 0); }),
            (std::vector<LeftTreeInterval>{{.start = 3, .end = std::nullopt}}));
  // The removed device is not rebuilt: the group the replay kept is inactive, not failed.
  EXPECT_FALSE(logged("external-joining to recover"));
}

// The generation that follows is taken only by a replay an ingest pass runs, with the
// pass's envelopes: none here.
std::shared_ptr<AnswerEnvelopes> pass_without_envelopes(const std::string& id) {
  auto envelopes = std::make_shared<AnswerEnvelopes>();
  envelopes->pass_conversation = id;
  envelopes->mls_key = id;
  envelopes->own_user_id = kMlsUser;
  return envelopes;
}

TEST_F(CommitReplay, AGroupAtALaterGenerationTheLogDoesNotKnowIsIgnoredAsAnAbandonedMigration) {
  conversation_with_b("conv12");
  under_db_lock(state(), [this](core::db::Connection& db) {
    auto identity = device_signing_identity(db, state().ds().signers, kMlsUser, kMlsDevice, testing::kKpSuite);
    ASSERT_TRUE(identity) << identity.error().display();
    grovekit::GroupCreateConfig config{testing::kKpSuite, standard_join_config(), generation_label("conv12", 2), {}, {}, {}};
    MlsKvStorage storage(db);
    ASSERT_TRUE(grovekit::create_group(
        storage, identity->signer, grovekit::CredentialWithKey{identity->credential, identity->signature_key}, config));
  });

  auto replayed = replay("conv12", std::nullopt, pass_without_envelopes("conv12"));
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  EXPECT_EQ(under_db_lock(state(), [](core::db::Connection& db) { return load_mls_generation(db, "conv12"); }), 0);
  EXPECT_TRUE(logged("[mls] process_pending_commits: conv12 holds a group at generation 2 that the log does not know "
                     "about \u2014 ignoring it (an abandoned migration) and staying on 0"))
      << log_text();
  EXPECT_TRUE(local_group("conv12"));
}

TEST_F(CommitReplay, ASuccessorNoWelcomeBroughtThisDeviceIntoIsJoinedByExternalCommit) {
  conversation_with_b("conv13");
  on_world([](testbed::DsWorld& world) {
    world.conversations["conv13"].generations.push_back(testbed::DsGeneration{
        .generation = 1,
        .head = 0,
        .group_info = core::GroupInfoState{.generation = 1, .epoch = 0, .group_info = "AAAA"}});
  });

  auto replayed = replay("conv13", std::nullopt, pass_without_envelopes("conv13"));
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed) << "a join that did not happen moves nothing";
  EXPECT_TRUE(logged("[mls] process_pending_commits: conv13 was migrated to generation 1 but no Welcome reached this "
                     "device \u2014 external-joining the successor"))
      << log_text();
  EXPECT_TRUE(logged("[mls] process_pending_commits: successor external-join failed for conv13: "));
  EXPECT_EQ(under_db_lock(state(), [](core::db::Connection& db) { return load_mls_generation(db, "conv13"); }), 0);
  EXPECT_TRUE(local_group("conv13")) << "the current generation's group stays";
}

TEST_F(CommitReplay, TheCommitLogProbeConfirmsTheHeadOnceAndNotAgainForTheSameHead) {
  grovekit::MlsGroup a = conversation_with_b("conv16");
  member_self_update(a, "conv16");
  const auto probes_before = bodies_sent_to("/v1/commits/since").size();
  ASSERT_TRUE(replay("conv16"));
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_EQ(bodies_sent_to("/v1/commits/since").size(), probes_before + 1);
  auto confirmed = core::confirmed_head(state(), kMlsDevice, "conv16");
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->generation, 0);
  EXPECT_EQ(confirmed->epoch, 3u);

  ASSERT_TRUE(replay("conv16"));
  ASSERT_TRUE(state().wait_for_tasks(std::chrono::seconds(20)));
  EXPECT_EQ(bodies_sent_to("/v1/commits/since").size(), probes_before + 1) << "the same head is confirmed once a day";
}

TEST_F(CommitReplay, AGroupAlreadyPastTheBoundSkipsTheLogReadAndStillFollowsUp) {
  conversation_with_b("conv14");
  // The pass's own read asks for the log since the local epoch; the follow-up's GroupInfo
  // check reads the state without one.
  const auto log_reads = [&] {
    std::size_t n = 0;
    for (const auto& body : bodies_sent_to(core::kConversationStatePath)) {
      n += !nlohmann::json::parse(body)["queries"][0]["since"].is_null();
    }
    return n;
  };
  // The join's own update published its GroupInfo; the service has lost it since.
  on_world([](testbed::DsWorld& world) { world.conversations["conv14"].generations[0].group_info.reset(); });
  const auto log_reads_before = log_reads();
  const auto publications_before = bodies_sent_to("/v1/group-info").size();
  auto replayed = replay("conv14", ReplayBound{.generation = 0, .epoch = 2});
  ASSERT_TRUE(replayed) << replayed.error().display();
  EXPECT_FALSE(*replayed);
  EXPECT_EQ(log_reads(), log_reads_before);
  EXPECT_EQ(bodies_sent_to("/v1/group-info").size(), publications_before + 1)
      << "the follow-up publishes the GroupInfo the service lacks";
  auto b = local_group("conv14");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->epoch(), 2u);
}

}  // namespace
}  // namespace venlox::engine::mls
