/*
 * Submits a staged commit, works out whether it was accepted, and then either merges it locally or
 * rolls it back. submit_commit_data drives the path: settle turns the remote answer into adopt or
 * a final answer, the conversation's envelopes are fetched, and one database turn opens them and
 * merges the commit. A commit whose acceptance cannot be determined stays staged, since both
 * merging and clearing could be wrong. Errors can therefore also come back for a commit that was
 * accepted, when its envelopes or the merge fail afterwards.
 */
#include "venlox/engine/mls/staged_commit_submission.hpp"

#include <fmt/format.h>
#include <grovekit/commit.hpp>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/group_changes.hpp"

namespace venlox::engine::mls {

namespace {

constexpr int kSweepAttempts = 2;

// The outcome of the submission once a lost answer or a lost race has been looked into:
// adopt (go on to merge), or the answer to give after the rollback already ran.
struct Settled {
  bool adopt = false;
  // Read only when adopt is false.
  core::CoreResult<SubmitOutcome> answer = SubmitOutcome::lost_race;
};

// Combines the submission's answer with commit_is_ours. The coroutine holds staged by reference,
// so the caller has to keep it alive until this has been awaited.
core::asio::awaitable<Settled> settle(std::shared_ptr<core::AppState> state, const StagedCommit& staged,
                                      core::CoreResult<bool> submitted) {
  const CommitUpload& upload = staged.upload;
  // The value inside submitted is true for a lost race, so false means plain acceptance and needs
  // no further question.
  if (submitted && !*submitted) co_return Settled{.adopt = true};

  auto check = commit_is_ours(state, upload.conversation_id, upload.generation, upload.based_on_epoch, upload.commit);
  auto ours = co_await std::move(check);
  if (!ours) {
    // The commit may well be in the log: rolling it back could fork this device from the
    // group. It stays staged; the replay adopts or clears it once the log reads again.
    core::diag_logf(
        "[mls] {}: cannot tell whether our commit for {} at epoch {} landed ({}) \u2014 leaving it staged for the "
        "next catch-up",
        staged.label, upload.conversation_id, upload.based_on_epoch, ours.error().display());
    co_return Settled{.answer = std::unexpected(std::move(ours.error()))};
  }
  if (submitted) {
    if (*ours) {
      core::diag_logf("[mls] {}: LostRace at epoch {} for {} but our commit is canonical \u2014 adopting (lost "
                      "success-response)",
                      staged.label, upload.based_on_epoch, upload.conversation_id);
      co_return Settled{.adopt = true};
    }
    core::diag_logf(
        "[mls] {}: lost epoch {} race for {} \u2014 rolling back local pending commit and converging on the winner",
        staged.label, upload.based_on_epoch, upload.conversation_id);
    // The rollback is awaited before the answer goes out, so the caller is not told of the lost
    // race while the commit is still waiting to be cleared.
    auto rollback = rollback_pending_commit(state, upload.conversation_id, upload.generation);
    co_await std::move(rollback);
    co_return Settled{.answer = SubmitOutcome::lost_race};
  }
  if (*ours) {
    core::diag_logf(
        "[mls] {}: submit errored but our commit is canonical at epoch {} for {} \u2014 adopting (lost response): {}",
        staged.label, upload.based_on_epoch, upload.conversation_id, submitted.error().display());
    co_return Settled{.adopt = true};
  }
  core::diag_logf("[mls] {}: remote persist failed for {}, clearing local pending commit: {}", staged.label,
                  upload.conversation_id, submitted.error().display());
  auto rollback = rollback_pending_commit(state, upload.conversation_id, upload.generation);
  co_await std::move(rollback);
  // The caller gets the submission's own error; a failing rollback is only logged.
  co_return Settled{.answer = std::unexpected(std::move(submitted.error()))};
}

// One line per conversation the sweep stored messages for.
void log_swept(const MergeEnvelopes& envelopes, const GroupHead& closing) {
  for (const auto& [conversation_id, stored] : envelopes.stored_counts()) {
    if (stored == 0) continue;
    core::diag_logf(
        "[mls] pre-merge sweep of {} decrypted {} envelope(s) sealed at ({}, {}) \u2014 the epoch this commit closes "
        "(#1041)",
        conversation_id, stored, closing.generation, closing.epoch);
  }
}

}  // namespace

// Gives won once the commit counts as accepted and nothing after that has failed, lost_race once
// another commit has taken the epoch, and an error otherwise.
core::asio::awaitable<core::CoreResult<SubmitOutcome>> submit_commit_data(std::shared_ptr<core::AppState> state,
                                                                         StagedCommit staged) {
  const std::string conversation_id = staged.upload.conversation_id;
  const std::int64_t generation = staged.upload.generation;
  auto submitting = submit_commit(state, staged.upload);
  auto submitted = co_await std::move(submitting);
  auto settling = settle(state, staged, std::move(submitted));
  Settled settled = co_await std::move(settling);
  if (!settled.adopt) co_return std::move(settled.answer);

  // The messages sealed at the epoch this commit closes are opened and stored before it is
  // merged: the conversation's envelopes are read (two tries), then opened in the merge's
  // own turn on the database.
  std::shared_ptr<MergeEnvelopes> envelopes;
  // Holds the last failed fetch. The loop runs at least once and ends early only with envelopes
  // set, so whenever envelopes is null this has a value and may be dereferenced below.
  std::optional<core::CoreError> sweep_error;
  for (int attempt = 0; attempt < kSweepAttempts && !envelopes; ++attempt) {
    auto fetch_call = fetch_merge_envelopes(state, conversation_id);
    auto fetched = co_await std::move(fetch_call);
    if (fetched) {
      envelopes = std::move(*fetched);
    } else {
      core::diag_logf("[mls] {}: pre-merge envelope sweep for {} failed: {}", staged.label, conversation_id,
                      fetched.error().display());
      sweep_error = std::move(fetched.error());
    }
  }
  // An ordinary commit waits when its envelopes cannot be read, because merging closes the epoch
  // they were sealed at. A migration goes on without them.
  if (!envelopes && !staged.migration) {
    core::diag_logf(
        "[mls] {}: leaving the won commit for {} staged \u2014 the next catch-up drains its epoch and adopts it "
        "from the log",
        staged.label, conversation_id);
    co_return std::unexpected(std::move(*sweep_error));
  }
  if (!envelopes) {
    core::diag_logf(
        "[mls] {}: merging the migration of {} without its pre-merge sweep \u2014 envelopes sealed at the closed "
        "epoch since the last catch-up may be lost to this device",
        staged.label, conversation_id);
  }

  // Filled before the merge, since log_swept has to name the epoch being closed and the merge
  // moves the head past it. It stays empty when no database is open, and the sweep is then not
  // logged.
  std::optional<GroupHead> closing;
  {
    core::DatabaseSlot& slot = *state->db();
    auto db_turn = co_await slot.mutex.lock();
    // With no open database the commit stays pending; the next pass merges it first.
    if (slot.connection) {
      closing = peek_group_head(*slot.connection, conversation_id, generation);
      // The order of the conditions matters: open_before_merge runs for a migration too and only
      // its failure is ignored there. With the migration test in front of it, the envelopes would
      // not be opened at all.
      if (envelopes && !envelopes->open_before_merge(*slot.connection) && !staged.migration) {
        core::diag_logf("[mls] {}: leaving the won commit for {} staged \u2014 envelopes of its epoch would not "
                        "store; the next catch-up drains its epoch and adopts it from the log",
                        staged.label, conversation_id);
        co_return std::unexpected(core::CoreError::message(
            fmt::format("pre-merge sweep of {}: envelopes sealed at the closing epoch could not be stored",
                        conversation_id)));
      }
      // Opening and merging share one database turn, so no other holder of the slot can change the
      // group between them.
      if (auto merged = merge_after_acceptance(*slot.connection, conversation_id, generation); !merged) {
        co_return std::unexpected(std::move(merged.error()));
      }
    }
  }
  // The turn ended with the block above, so this follow-up work runs without holding the slot.
  if (envelopes) {
    if (closing) log_swept(*envelopes, *closing);
    envelopes->after_merge_outside_pass(state);
  }
  co_return SubmitOutcome::won;
}

// Clears the pending commit of one generation, as far as it can: a closed database, an unreadable
// or missing group and a failed clear each end it without an error for the caller. It takes the
// slot's mutex itself, so it must not be awaited by a caller that already holds it.
core::asio::awaitable<void> rollback_pending_commit(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                    std::int64_t generation) {
  core::DatabaseSlot& slot = *state->db();
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return;
  core::db::Connection& db = *slot.connection;
  LoadOutcome outcome = load_stored_group(db, generation_label(conversation_id, generation));
  if (auto* unreadable = std::get_if<GroupUnreadable>(&outcome)) {
    core::diag_logf("[mls] reconcile: group load failed during rollback: {}", unreadable->error);
    co_return;
  }
  auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  if (!group) {
    core::diag_log("[mls] reconcile: group vanished during rollback");
    co_return;
  }
  if (auto cleared = clear_pending_commit(*group, db); !cleared) {
    core::diag_logf("[mls] reconcile: clear_pending_commit failed: {}", mls_storage_error_text(cleared.error()));
  }
}

// Needs the database turn held by the caller. The generation comes in as an argument instead of
// from the stored one, because a migration merges its successor here before adopt_successor
// records that generation as current. An unreadable group and a missing one are reported with
// different errors.
core::CoreResult<void> merge_after_acceptance(core::db::Connection& db, std::string_view conversation_id,
                                              std::int64_t generation) {
  LoadOutcome outcome = load_stored_group(db, generation_label(conversation_id, generation));
  if (auto* unreadable = std::get_if<GroupUnreadable>(&outcome)) {
    return std::unexpected(core::CoreError::message(fmt::format("mls load for merge: {}", unreadable->error)));
  }
  auto* group = std::get_if<grovekit::MlsGroup>(&outcome);
  if (!group) return std::unexpected(core::CoreError::message("group missing at merge time"));
  // The merge destroys the closing epoch's exporter; files wrapped under it stay readable.
  keep_epoch_kek(db, *group);
  MlsKvStorage storage(db);
  if (auto merged = grovekit::merge_own_commit(*group, storage); !merged) {
    return std::unexpected(core::CoreError::message(fmt::format("reconcile merge: {}", merged.error().message())));
  }
  return {};
}

}  // namespace venlox::engine::mls
