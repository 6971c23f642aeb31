// Getting this device's staged commit accepted before it merges: an accepted commit is
// merged with the closing epoch's file KEK kept; an answer lost after the service stored
// the commit is adopted once; a race lost to the other member rolls the commit back; a
// commit that is canonical at its epoch is adopted even when later commits follow it in
// the log; and when the log cannot be read, or the pre-merge sweep fails, the commit is
// left staged rather than merged or dropped.
#include "../support/joined_group_fixture.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "grovekit/persistence.hpp"
#include "venlox/engine/mls/commit_submission.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/core/ds/catch_up_call.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"

namespace venlox::engine::mls {
namespace {

using testing::kConversation;
using testing::kMlsUser;

// Each test starts with u1 joined at epoch 1 and one row in the service's log, the member's commit
// that closed epoch 0. A test stages u1's commit, arranges what the service answers, submits, then
// compares the stored group with the log. A commit is logged under the epoch it closes, so u1's
// commit belongs in the row for epoch 1 and merging it gives epoch 2.
class CommitSubmission : public testing::JoinedGroupTest {
 protected:
  // The staged commit is moved into the coroutine and used up, so a test that compares the bytes
  // later keeps its own copy and wraps that with staged() for each attempt.
  core::CoreResult<SubmitOutcome> submit(StagedCommit commit) { return run(submit_commit_data(handle(), std::move(commit))); }
  void store_then_drop(std::string_view path) {
    // The control is added on the server's own thread, where its state lives. With one use, only
    // the first post to the path loses its answer; requests after it are served normally.
    testbed_.on_server_thread([&](testbed::Server& s) {
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::store_then_fail,
                                              .path = std::string(path),
                                              .uses_left = 1,
                                              .drop_connection = true});
    });
  }
  std::size_t count_in_log(std::string_view text) {
    const std::string log = log_text();
    std::size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count too. Tests use
    // the count where a single log line must be told from a repeated one.
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    return count;
  }
};

// The plain path: the service accepts the post, and the merge takes the group from epoch 1 to 2
// and clears the pending commit. The file KEK is looked up under 1, the epoch the merge closed,
// and not under the new epoch.
TEST_F(CommitSubmission, AnAcceptedCommitIsMergedWithTheClosingEpochsKekKept) {
  const crypto::Bytes commit = stage_own_commit();
  ASSERT_TRUE(head()->has_pending_commit);
  auto outcome = submit(staged(commit));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, SubmitOutcome::won);
  EXPECT_EQ(epoch(), 2u);
  EXPECT_FALSE(head()->has_pending_commit);
  EXPECT_TRUE(read_epoch_kek(db(), kConversation, 1)) << "the KEK of the closed epoch";

  const auto rows = log_rows();
  ASSERT_EQ(rows.size(), 2u);
  // Row 0 is the member's commit at epoch 0. Ours is filed under epoch 1 although the group now
  // stands at 2, because the log is keyed by the closed epoch.
  EXPECT_EQ(rows[1].epoch, 1);
  EXPECT_EQ(rows[1].commit, api::base64_encode(commit));
  const auto bodies = bodies_sent_to(core::kCommitsPath);
  ASSERT_EQ(bodies.size(), 2u) << "the member's commit that added us, then ours";
  // The whole body is compared as text, which fixes the field order and requires unused fields to
  // be sent as explicit nulls and an empty list. For an ordinary commit, based_on_epoch and
  // closes_epoch are the same, here 1.
  EXPECT_EQ(bodies[1], R"({"conversation_id":"c1","generation":0,"based_on_epoch":1,"closes_epoch":1,"sender_id":"u1","commit":")" +
                           api::base64_encode(commit) +
                           R"(","added_user_id":null,"added_device_ids":null,"group_info":null,"welcomes":[]})");
}

// The post reaches the service and is stored, but the connection drops, so the client sees a
// failure. The submission then reads the log, finds its own bytes at epoch 1 and merges. Treating
// the failure as a refusal would roll back a commit that the log already holds.
TEST_F(CommitSubmission, AnAnswerLostAfterTheServiceStoredTheCommitIsAdoptedOnce) {
  const crypto::Bytes commit = stage_own_commit();
  store_then_drop(core::kCommitsPath);
  auto outcome = submit(staged(commit));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, SubmitOutcome::won);
  EXPECT_EQ(epoch(), 2u);
  EXPECT_FALSE(head()->has_pending_commit);
  // Exactly one adoption line shows that the recovery ran once. The two log rows checked below
  // show that the commit was not stored a second time under another epoch.
  EXPECT_EQ(count_in_log("but our commit is canonical at epoch 1 for c1 \u2014 adopting (lost response)"), 1u)
      << log_text();
  EXPECT_EQ(log_rows().size(), 2u) << "stored once";
}

TEST_F(CommitSubmission, ARaceLostToTheOtherMemberRollsTheCommitBack) {
  const crypto::Bytes commit = stage_own_commit();
  // The member commits after ours is staged and before it is posted, so the service gives epoch 1
  // to the member. This order makes the race certain to be lost.
  ASSERT_EQ(member_commits(), 200u);
  auto outcome = submit(staged(commit));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // A lost race is a successful result with its own outcome, not an error. The group stays at
  // epoch 1 because the submission does not apply the winner's commit; it only clears ours so that
  // the winner's can be taken in later. Both rows in the log are the member's.
  EXPECT_EQ(*outcome, SubmitOutcome::lost_race);
  ASSERT_TRUE(head());
  EXPECT_EQ(head()->epoch, 1u) << "the group stays at its epoch";
  EXPECT_FALSE(head()->has_pending_commit);
  EXPECT_EQ(count_in_log("[mls] self-update: lost epoch 1 race for c1 \u2014 rolling back local pending commit"), 1u);
  EXPECT_EQ(log_rows().size(), 2u);
}

TEST_F(CommitSubmission, ACommitCanonicalAtItsEpochIsAdoptedThoughLaterCommitsFollowIt) {
  const crypto::Bytes commit = stage_own_commit();
  // A first attempt whose answer never came back, then the group moved on.
  auto first = run(submit_commit(handle(), staged(commit).upload));
  // submit_commit only posts. False means there was no conflict, so the service has stored the
  // commit while the local group still holds it as pending, just as if the device had stopped
  // before merging.
  ASSERT_TRUE(first && !*first);
  on_world([&](testbed::DsWorld& world) {
    auto* generation = testbed::find_generation(world.conversations.at(kConversation), 0);
    // This row follows ours, at epoch 2, and the head below becomes 3 to match a log holding
    // epochs 0, 1 and 2. The second attempt, still based on epoch 1, is therefore behind the head
    // and is answered as a conflict.
    generation->commits.push_back(core::CommitWire{.generation = 0, .epoch = 2, .seq = 3, .sender_id = "u2",
                                                   .commit = "bGF0ZXI=", .created_at = "2026-01-01T00:00:00Z"});
    generation->head = 3;
  });
  auto outcome = submit(staged(commit));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(*outcome, SubmitOutcome::won);
  // The group ends at 2, not 3: the submission merges its own commit and leaves the later row
  // alone.
  EXPECT_EQ(epoch(), 2u);
  EXPECT_NE(log_text().find("[mls] self-update: LostRace at epoch 1 for c1 but our commit is canonical \u2014 adopting "
                            "(lost success-response)"),
            std::string::npos);
  const auto reads = bodies_sent_to(core::kConversationStatePath);
  ASSERT_FALSE(reads.empty());
  // The read asks for the commit at epoch 1 by number. Comparing with the newest row would find
  // the later commit and wrongly report a lost race.
  EXPECT_NE(reads.back().find(R"("commit_at_epoch":1)"), std::string::npos) << reads.back();
}

// The post fails with 500 and the log read that should settle the matter fails with 503. Whether
// the service stored the commit is then unknown: merging could fork this device from the group,
// and dropping could lose a commit the others will apply. The caller gets the 503, the failure
// that prevented a decision.
TEST_F(CommitSubmission, WhenTheLogCannotBeReadTheCommitStaysStaged) {
  const crypto::Bytes commit = stage_own_commit();
  answer_once(core::kCommitsPath, 500, "down");
  answer_once(core::kConversationStatePath, 503, "also down");
  auto outcome = submit(staged(commit));
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().display().find("503"), std::string::npos) << outcome.error().display();
  ASSERT_TRUE(head());
  EXPECT_EQ(head()->epoch, 1u);
  EXPECT_TRUE(head()->has_pending_commit) << "neither merged nor dropped";
  EXPECT_NE(log_text().find("leaving it staged"), std::string::npos);
}

// Here the log can be read and has nothing at epoch 1, so the commit is known not to be stored and
// can be cleared. The caller receives the original 500 from the post, unlike a lost race, which is
// reported as an outcome.
TEST_F(CommitSubmission, AFailedSubmissionThatTheLogDoesNotHoldIsRolledBack) {
  const crypto::Bytes commit = stage_own_commit();
  answer_once(core::kCommitsPath, 500, "down");
  auto outcome = submit(staged(commit));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "delivery submit 500: down");
  EXPECT_EQ(head()->epoch, 1u);
  EXPECT_FALSE(head()->has_pending_commit);
  EXPECT_NE(log_text().find("[mls] self-update: remote persist failed for c1, clearing local pending commit: "
                            "delivery submit 500: down"),
            std::string::npos);
  EXPECT_EQ(log_rows().size(), 1u);
}

// Both sweep attempts failing leave an ordinary commit staged; a migration merges anyway.
TEST_F(CommitSubmission, ASweepThatFailsTwiceHoldsBackOnlyAnOrdinaryCommit) {
  // Both passes share one group, so the order matters. The ordinary pass starts at epoch 1 and
  // ends at 2 through the manual merge below; the migration pass then starts at 2 and must end at
  // 3.
  for (const bool migration : {false, true}) {
    SCOPED_TRACE(migration);
    const std::uint64_t before = epoch();
    const crypto::Bytes commit = stage_own_commit();
    testbed_.on_server_thread([&](testbed::Server& s) {
      // Two uses cover both sweep attempts of one submission. With a single use the second attempt
      // would succeed and the commit would merge in both passes.
      s.state().controls.add(testbed::Control{.kind = testbed::ControlKind::override_answer,
                                              .path = std::string(core::kCatchUpPath),
                                              .uses_left = 2,
                                              .status = 500,
                                              .body = "sweep down"});
    });
    auto outcome = submit(staged(commit, migration));
    if (!migration) {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(head()->epoch, before);
      EXPECT_TRUE(head()->has_pending_commit);
      EXPECT_EQ(count_in_log("[mls] self-update: pre-merge envelope sweep for c1 failed: "), 2u);
      EXPECT_NE(log_text().find("[mls] self-update: leaving the won commit for c1 staged"), std::string::npos);
      // The service holds it; the next pass finds it canonical and merges it.
      auto retried = run(commit_is_ours(handle(), kConversation, 0, static_cast<std::int64_t>(before),
                                        api::base64_decode(log_rows().back().commit).value()));
      // The commit was accepted before the sweep failed, so the last log row holds its bytes. The
      // ownership check has to come before the merge, as it is what shows that merging follows the
      // log.
      ASSERT_TRUE(retried);
      EXPECT_TRUE(*retried);
      auto merged = merge_after_acceptance(db(), kConversation, 0);
      ASSERT_TRUE(merged) << merged.error().display();
    } else {
      ASSERT_TRUE(outcome) << outcome.error().display();
      EXPECT_EQ(*outcome, SubmitOutcome::won);
      EXPECT_EQ(head()->epoch, before + 1);
      EXPECT_NE(log_text().find("[mls] self-update: merging the migration of c1 without its pre-merge sweep"),
                std::string::npos);
    }
  }
}

// The result is a conflict flag, so false means accepted and true means the epoch was taken. A 409
// body is ignored, while other failures carry status and body into the error; with an empty body
// the text still ends in a colon and a space.
TEST_F(CommitSubmission, ThePostTellsAcceptedFromTakenAndFailsOnAnyOtherStatus) {
  const CommitUpload upload = staged(stage_own_commit()).upload;
  struct Case {
    unsigned status;
    std::string body;
    std::optional<bool> conflict;  // none: an error
    std::string error;
  };
  const Case cases[] = {{201, "{}", false, ""},
                        {409, "not read", true, ""},
                        {500, "", std::nullopt, "delivery submit 500: "},
                        {404, "gone", std::nullopt, "delivery submit 404: gone"}};
  for (const auto& c : cases) {
    answer_once(core::kCommitsPath, c.status, c.body);
    auto answer = run(submit_commit(handle(), upload));
    if (c.conflict) {
      ASSERT_TRUE(answer) << c.status << ": " << answer.error().display();
      EXPECT_EQ(*answer, *c.conflict) << c.status;
    } else {
      ASSERT_FALSE(answer) << c.status;
      EXPECT_EQ(answer.error().display(), c.error);
    }
  }
  EXPECT_EQ(log_rows().size(), 1u) << "every answer was forced; nothing was stored";
}

TEST_F(CommitSubmission, OnlyTheExactBytesAtTheEpochCountAsOurs) {
  const crypto::Bytes commit = stage_own_commit();
  // This posts without merging, so epoch 1 of the log holds the exact bytes and the checks below
  // have a true case to differ from.
  ASSERT_TRUE(run(submit_commit(handle(), staged(commit).upload)));
  auto ours = [&](crypto::Bytes bytes, std::int64_t epoch) {
    return run(commit_is_ours(handle(), kConversation, 0, epoch, std::move(bytes)));
  };
  EXPECT_TRUE(ours(commit, 1).value());
  // One byte too many and one too few are both tried, since a comparison over the shorter length
  // would accept either.
  crypto::Bytes longer = commit;
  longer.push_back(0);
  EXPECT_FALSE(ours(longer, 1).value());
  EXPECT_FALSE(ours(crypto::Bytes(commit.begin(), commit.end() - 1), 1).value());
  EXPECT_FALSE(ours(commit, 0).value()) << "epoch 0 holds the member's commit";
  EXPECT_FALSE(ours(commit, 5).value()) << "nothing at epoch 5";

  // A row that does not decode is a definite no and comes back as the value false. A failed
  // request, tried next, is an error instead, so callers can roll back on the first and must leave
  // the commit staged on the second.
  core::ConversationStateResponse garbled{.states = {core::ConversationState{.conversation_id = kConversation,
                                                                             .authorized = true,
                                                                             .commit_at_epoch = "not base64!"}}};
  answer_once(core::kConversationStatePath, 200, api::to_wire_json(garbled).dump());
  EXPECT_FALSE(ours(commit, 1).value());
  answer_once(core::kConversationStatePath, 500, "");
  EXPECT_FALSE(ours(commit, 1)) << "an unreadable log is not a no";
  answer_once(core::kConversationStatePath, 500, "");
  EXPECT_FALSE(run(commit_is_canonical(handle(), kConversation, 0, 1, commit)));
}

TEST_F(CommitSubmission, MergingWithoutAStoredGroupOrPendingCommitSaysWhy) {
  auto missing = merge_after_acceptance(db(), "no-such-conversation", 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "group missing at merge time");
  // An operational group has nothing to merge and stays where it is.
  ASSERT_TRUE(merge_after_acceptance(db(), kConversation, 0));
  // Merging with nothing pending succeeds without moving the epoch, so repeating the call after a
  // completed merge does no harm.
  EXPECT_EQ(epoch(), 1u);
}

// The marker decides: without it the stored group is kept, with it both group and marker are
// removed. Discarding by group alone would destroy a membership that came by Welcome.
TEST_F(CommitSubmission, AnUnconfirmedBranchIsDiscardedButAWelcomedGroupIsKept) {
  run(discard_unconfirmed_branch(handle(), kConversation, 0));
  EXPECT_TRUE(head()) << "no marker: the group came by Welcome";
  EXPECT_NE(log_text().find("[mls] c1 generation 0: the stored group is no longer this device's unconfirmed branch"),
            std::string::npos);

  const std::string id = mls_group_id(kConversation, 0);
  ASSERT_TRUE(db().execute("INSERT INTO mls_kv (scope, key, value) VALUES (?1, ?2, X'01')",
                           {kUnconfirmedJoinMarker, core::db::Blob{crypto::as_bytes(id)}}));
  // This confirms that the hand-written row is one the lookup recognises; otherwise the check that
  // the marker is gone would pass without proving anything.
  ASSERT_TRUE(has_unconfirmed_join(db(), kConversation, 0));
  run(discard_unconfirmed_branch(handle(), kConversation, 0));
  EXPECT_FALSE(head());
  EXPECT_FALSE(has_unconfirmed_join(db(), kConversation, 0));

  // A marker without a group goes too.
  ASSERT_TRUE(db().execute("INSERT INTO mls_kv (scope, key, value) VALUES (?1, ?2, X'01')",
                           {kUnconfirmedJoinMarker, core::db::Blob{crypto::as_bytes(id)}}));
  run(discard_unconfirmed_branch(handle(), kConversation, 0));
  EXPECT_FALSE(has_unconfirmed_join(db(), kConversation, 0));
}

// A group an earlier build stored without past epochs takes the eight at its next load, in
// memory only; its stored configuration follows with its next merge, in that merge's own
// savepoint, and from then on the epoch it leaves is kept.
TEST_F(CommitSubmission, AGroupStoredWithoutPastEpochsKeepsThemFromItsNextMerge) {
  const grovekit::Bytes id = generation_label(kConversation, 0);
  MlsKvStorage storage(db());
  {
    auto loaded = load_stored_group(db(), id);
    ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(loaded));
    auto& group = std::get<grovekit::MlsGroup>(loaded);
    // Loading has already raised the limits in memory, so they are set back to zero here and
    // written out. Both the join configuration and the secrets store carry a limit, and both must
    // be lowered to recreate the old stored state.
    group.join_config.past_epoch_deletion_policy = grovekit::PastEpochDeletionPolicy::max(0);
    group.message_secrets_store.max_epochs = 0;
    ASSERT_TRUE(grovekit::write_join_config(storage, id, group.join_config));
    ASSERT_TRUE(grovekit::write_message_secrets_store(storage, id, group.message_secrets_store));
  }
  // Reads the stored row directly, because loading the group would show the raised value. It gives
  // 8 or 0 as found, and -1 when the row is missing or holds another policy.
  const auto stored_policy = [&] {
    auto row = storage.get(grovekit::labels::kJoinConfig, crypto::as_bytes(grovekit::group_key_text(id)));
    EXPECT_TRUE(row && *row);
    const std::string text = row && *row ? std::string((*row)->begin(), (*row)->end()) : std::string();
    return text.find(R"("past_epoch_deletion_policy":8)") != std::string::npos ? 8
           : text.find(R"("past_epoch_deletion_policy":0)") != std::string::npos ? 0
                                                                                : -1;
  };
  auto reloaded = load_stored_group(db(), id);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(reloaded));
  EXPECT_EQ(std::get<grovekit::MlsGroup>(reloaded).join_config.past_epoch_deletion_policy,
            grovekit::PastEpochDeletionPolicy::max(kKeptPastEpochs));
  EXPECT_EQ(std::get<grovekit::MlsGroup>(reloaded).message_secrets_store.max_epochs, kKeptPastEpochs);
  EXPECT_EQ(stored_policy(), 0) << "a load writes nothing";

  auto outcome = submit(staged(stage_own_commit()));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_EQ(stored_policy(), 8);
  auto merged = load_stored_group(db(), id);
  ASSERT_TRUE(std::holds_alternative<grovekit::MlsGroup>(merged));
  const auto& past = std::get<grovekit::MlsGroup>(merged).message_secrets_store.past_epoch_trees;
  // The merge left epoch 1 for 2, and the secrets of epoch 1 were kept. Under the stored limit of
  // zero this list would be empty.
  ASSERT_EQ(past.size(), 1u);
  EXPECT_EQ(past[0].epoch, 1u);
  // The reload finds the stored configuration already at eight, so no change is left waiting for a
  // later merge.
  EXPECT_FALSE(std::get<grovekit::MlsGroup>(merged).join_config_changed);
}

}  // namespace
}  // namespace venlox::engine::mls
