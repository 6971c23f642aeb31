/*
 * Keeps the bytes of a commit this device has staged beside the group, so that a commit left
 * pending can later be checked and either merged or cleared. stage_commit_recorded writes the
 * pending state and its record under one savepoint; settle_staged_commit reads both back, asks
 * whether the commit is the accepted one and lets finish act on the answer. The database turn is
 * released during the remote calls, so finish loads the group again and merges or clears only if
 * the epoch seen earlier still holds. A record is tied to its epoch: one kept for another epoch
 * counts as absent.
 */
#include "venlox/engine/mls/staged_commit_record.hpp"

#include <fmt/core.h>

#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/engine/mls/commit_submission.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::mls {

namespace {

using core::db::Blob;

// The kept value: the epoch the commit was built on (8 bytes, big-endian), then its bytes.
std::vector<std::uint8_t> record_value(std::uint64_t epoch, grovekit::ByteView commit) {
  std::vector<std::uint8_t> out;
  out.reserve(8 + commit.size());
  // Most significant byte first: epoch 258 is stored as 00 00 00 00 00 00 01 02, since i = 1
  // pushes 258 >> 8 = 1 and i = 0 pushes the low byte 2. read_staged_commit undoes this layout, so
  // the two have to change together.
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(epoch >> (8 * i)));
  out.insert(out.end(), commit.begin(), commit.end());
  return out;
}

core::CoreResult<std::int64_t> keep_record(core::db::Connection& db, grovekit::ByteView group_id, std::uint64_t epoch,
                                           grovekit::ByteView commit) {
  const auto value = record_value(epoch, commit);
  // OR REPLACE relies on (scope, key) being unique in mls_kv. A newer commit of the same group
  // then overwrites the bytes kept for an earlier one, whatever epoch that was built on.
  return db.execute("INSERT OR REPLACE INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)",
                    {kStagedCommitMarker, Blob{group_id}, Blob{value}});
}

// A member commit still pending in the group, with the bytes kept for it.
struct PendingLook {
  bool pending = false;
  std::uint64_t epoch = 0;
  // Empty when no record for this epoch could be read; settle_staged_commit then clears the commit
  // without asking about it.
  std::optional<grovekit::Bytes> kept;
};

// Needs the caller's turn on the database. A group that does not load, and a pending state that is
// not a member commit, both give the default look with pending false, which ends the settling with
// nothing changed.
PendingLook look_at_pending(core::db::Connection& db, std::string_view conversation_id) {
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  LoadOutcome loaded = load_stored_group(db, generation_label(conversation_id, generation));
  auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  if (group == nullptr) return {};
  const auto* pending = std::get_if<grovekit::PendingCommitState>(&group->group_state);
  if (pending == nullptr || pending->kind != grovekit::PendingCommitKind::Member) return {};
  // The record is looked up at the group's present epoch, because a staged commit does not move
  // the epoch until it is merged.
  return PendingLook{true, group->epoch(), read_staged_commit(db, group->group_id(), group->epoch())};
}

// Merges or clears the pending commit found at `epoch`; a group that moved on meanwhile is
// left alone.
core::CoreResult<StagedCommitFate> finish(core::db::Connection& db, std::string_view conversation_id,
                                          std::uint64_t epoch, MergeEnvelopes* merge, std::string_view log_tag) {
  // The messages of the epoch the commit closes are stored before it is merged.
  if (merge && !merge->open_before_merge(db)) {
    core::diag_logf("[mls] {}: the commit staged in {} at epoch {} waits \u2014 envelopes of its epoch would not "
                    "store yet",
                    log_tag, conversation_id, epoch);
    // The commit and its record stay in place, so a later settling can try again.
    return StagedCommitFate::none;
  }
  // The look was taken in an earlier turn on the database, so generation and group are read afresh
  // here instead of being carried over.
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  LoadOutcome loaded = load_stored_group(db, generation_label(conversation_id, generation));
  auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  // If the look saw epoch 7 and the group now stands at 8, the commit was settled or overtaken in
  // between, and merging or clearing now would hit the wrong state.
  if (group == nullptr || group->epoch() != epoch || group->pending_commit() == nullptr) {
    return StagedCommitFate::none;
  }
  MlsKvStorage storage(db);
  if (merge) {
    // This has to come before the merge, while the group still stands at the epoch whose key is to
    // be kept.
    keep_epoch_kek(db, *group);
    if (auto merged = grovekit::merge_own_commit(*group, storage); !merged) {
      return std::unexpected(core::CoreError::message(fmt::format("merge pending: {}", merged.error().message())));
    }
    // The record goes only after the merge has succeeded; on a failed merge the bytes are still
    // there to compare again.
    forget_staged_commit(db, group->group_id());
    core::diag_logf("[mls] {}: merged a dangling pending commit in {} ({} \u2192 {})", log_tag, conversation_id,
                    epoch, group->epoch());
    return StagedCommitFate::merged;
  }
  if (auto cleared = grovekit::clear_pending_commit(*group, storage); !cleared) {
    return std::unexpected(
        core::CoreError::message(fmt::format("clear pending: {}", mls_storage_error_text(cleared.error()))));
  }
  forget_staged_commit(db, group->group_id());
  core::diag_logf("[mls] {}: cleared the commit left staged in {} at epoch {} \u2014 the log does not hold it",
                  log_tag, conversation_id, epoch);
  return StagedCommitFate::cleared;
}

}  // namespace

// Stages the commit and keeps its encoded bytes as one unit: once the savepoint is open, each
// failure returns without committing it. The record carries the epoch the commit was built on,
// which is what settling later compares.
std::expected<grovekit::StagedCommitMessages, std::string> stage_commit_recorded(core::db::Connection& db,
                                                                                grovekit::MlsGroup& group,
                                                                                grovekit::CommitBuildOutput output) {
  auto savepoint = core::db::Savepoint::begin(db, "stage_commit");
  if (!savepoint) return std::unexpected(savepoint.error().display());
  MlsKvStorage storage(db);
  auto staged = grovekit::stage_commit(group, storage, std::move(output));
  if (!staged) return std::unexpected(staged.error().message());
  auto encoded = grovekit::encode_mls_message(staged->commit);
  if (!encoded) return std::unexpected(encoded.error().display());
  if (auto kept = keep_record(db, group.group_id(), group.epoch(), *encoded); !kept) {
    return std::unexpected(kept.error().display());
  }
  if (auto committed = savepoint->commit(); !committed) return std::unexpected(committed.error().display());
  return std::move(*staged);
}

// A failed query, a missing row, a value shorter than its epoch prefix and a record of another
// epoch all give nullopt, so a caller cannot tell a read error from no record. A value of exactly
// 8 bytes passes and gives empty commit bytes.
std::optional<grovekit::Bytes> read_staged_commit(core::db::Connection& db, grovekit::ByteView group_id,
                                                  std::uint64_t epoch) {
  auto stmt = db.prepare("SELECT value FROM mls_kv WHERE scope = ?1 AND key = ?2", {kStagedCommitMarker, Blob{group_id}});
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  auto value = stmt->bytes(0);
  if (!value || value->size() < 8) return std::nullopt;
  std::uint64_t kept_epoch = 0;
  // Each step shifts the sum up one byte and adds the next: a prefix ending in 01 02 gives (1 <<
  // 8) | 2 = 258.
  for (std::size_t i = 0; i < 8; ++i) kept_epoch = (kept_epoch << 8) | (*value)[i];
  if (kept_epoch != epoch) return std::nullopt;
  return grovekit::Bytes(value->begin() + 8, value->end());
}

// A failure is logged and not returned, because callers get here after the merge or clear has
// already gone through.
void forget_staged_commit(core::db::Connection& db, grovekit::ByteView group_id) {
  if (auto deleted = db.execute("DELETE FROM mls_kv WHERE scope = ?1 AND key = ?2", {kStagedCommitMarker, Blob{group_id}});
      !deleted) {
    core::diag_logf("[mls] could not forget the staged commit of {}: {}", text::utf8_lossy(group_id),
                    deleted.error().display());
  }
}

// Clears the pending commit without checking whether it was accepted, unlike settle_staged_commit.
// It works on the caller's loaded group, and a group with nothing pending counts as success.
std::expected<void, std::string> drop_unsettled_commit(core::db::Connection& db, grovekit::MlsGroup& group,
                                                       std::string_view conversation_id, std::string_view log_tag) {
  if (group.pending_commit() == nullptr) return {};
  core::diag_logf("[mls] {}: dropping an unsettled pending commit in {} at epoch {}", log_tag, conversation_id,
                  group.epoch());
  MlsKvStorage storage(db);
  if (auto cleared = grovekit::clear_pending_commit(group, storage); !cleared) {
    return std::unexpected(mls_storage_error_text(cleared.error()));
  }
  forget_staged_commit(db, group.group_id());
  return {};
}

// Works in three steps: look under the database turn, ask remotely without it, then finish under a
// new turn. The strings are taken by value because the coroutine uses them after its suspensions.
core::asio::awaitable<core::CoreResult<StagedCommitFate>> settle_staged_commit(std::shared_ptr<core::AppState> state,
                                                                              std::string conversation_id,
                                                                              std::string log_tag) {
  core::DatabaseSlot& slot = *state->db();
  PendingLook look;
  std::int64_t generation = 0;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return StagedCommitFate::none;
    // Read in the same turn as the look, so the generation sent with the check belongs to the
    // group that was looked at.
    generation = load_mls_generation(*slot.connection, conversation_id);
    look = look_at_pending(*slot.connection, conversation_id);
  }
  if (!look.pending) co_return StagedCommitFate::none;
  bool ours = false;
  if (look.kept) {
    auto check_call = commit_is_ours(state, conversation_id, generation, static_cast<std::int64_t>(look.epoch),
                                     *look.kept);
    auto checked = co_await std::move(check_call);
    if (!checked) {
      // The commit may well be in the log: leave it for a later pass to decide.
      core::diag_logf("[mls] {}: cannot tell whether the commit staged in {} at epoch {} was accepted ({}) \u2014 "
                      "leaving it staged",
                      log_tag, conversation_id, look.epoch, checked.error().display());
      co_return std::unexpected(std::move(checked.error()));
    }
    ours = *checked;
  }
  // Stays null unless the commit is ours, and finish reads a null pointer as the order to clear
  // instead of merge.
  std::shared_ptr<MergeEnvelopes> envelopes;
  if (ours) {
    auto fetch_call = fetch_merge_envelopes(state, conversation_id);
    auto fetched = co_await std::move(fetch_call);
    if (!fetched) {
      core::diag_logf("[mls] {}: the commit staged in {} at epoch {} waits \u2014 its epoch's envelopes could not be "
                      "read ({})",
                      log_tag, conversation_id, look.epoch, fetched.error().display());
      co_return std::unexpected(std::move(fetched.error()));
    }
    envelopes = std::move(*fetched);
  }
  StagedCommitFate fate = StagedCommitFate::none;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return StagedCommitFate::none;
    auto finished = finish(*slot.connection, conversation_id, look.epoch, envelopes.get(), log_tag);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    fate = *finished;
  }
  // Runs once the block above has given the database turn back.
  if (envelopes) envelopes->after_merge_outside_pass(state);
  co_return fate;
}

}  // namespace venlox::engine::mls
