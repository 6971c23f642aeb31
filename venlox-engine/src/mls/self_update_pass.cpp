/*
 * Carries a key rotation from the due check to the announcement. After the check it takes the
 * group lock, settles any earlier staged commit, builds a new one during a database turn and
 * submits it with that turn released. The rotation is recorded only once the submission has
 * neither failed nor lost the race, so an unsuccessful attempt leaves the old due time in place.
 */
#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/converge_after_lost_race.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// The due check holds the database slot only, so a conversation that is not due costs no
// group lock.
asio::awaitable<bool> rotation_due(core::AppState& state, const std::string& conversation_id) {
  core::DatabaseSlot& slot = *state.db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return false;
  // This test has to precede the due check, because a conversation without a record counts as due
  // even if no local group exists.
  if (!group_ciphersuite(*slot.connection, conversation_id)) co_return false;
  co_return self_update_due(conversation_id, last_self_update_at(*slot.connection, conversation_id),
                            std::chrono::system_clock::now());
}

}  // namespace

// Returns true only when the rotation went through. False covers a rotation that is not due, a
// closed database, no usable group and a lost race.
core::asio::awaitable<core::CoreResult<bool>> self_update_if_due(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id, std::string user_id) {
  auto due_call = rotation_due(*state, conversation_id);
  if (!co_await std::move(due_call)) co_return false;

  auto lock_call = with_group_lock(*state, conversation_id);
  auto locked = co_await std::move(lock_call);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  // Held in an optional so that the lock can be released before the coroutine ends.
  std::optional<GroupLockGuard> lock(std::move(*locked));

  // A commit an earlier rotation left staged is merged only when the log holds it.
  auto settle_call = settle_staged_commit(state, conversation_id, "self-update");
  // Settling comes before self_update_group, which clears whatever is still staged.
  if (auto settled = co_await std::move(settle_call); !settled) co_return std::unexpected(std::move(settled.error()));

  core::DatabaseSlot& slot = *state->db();
  std::int64_t generation = 0;
  std::optional<SelfUpdateOutcome> outcome;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return false;
    // Read in the same database turn as the build, so the upload names the generation the commit
    // was made for.
    generation = load_mls_generation(*slot.connection, conversation_id);
    auto built = self_update_group(*slot.connection, state->ds().signers, conversation_id, generation);
    if (!built) co_return std::unexpected(std::move(built.error()));
    outcome = std::move(*built);
  }
  if (!outcome) co_return false;

  const std::uint64_t epoch = outcome->epoch;
  // A rotation adds no devices, so the added ids and the welcomes stay empty.
  CommitUpload upload{.conversation_id = conversation_id,
                      .generation = generation,
                      .based_on_epoch = static_cast<std::int64_t>(epoch),
                      .closes_epoch = std::nullopt,
                      .sender_id = user_id,
                      .commit = std::move(outcome->commit),
                      .added_user_id = std::nullopt,
                      .added_device_ids = std::nullopt,
                      .group_info = std::move(outcome->group_info),
                      .welcomes = {}};
  auto submit_call = submit_commit_data(state, StagedCommit{false, "self-update", std::move(upload)});
  auto submitted = co_await std::move(submit_call);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  // The lock is released before converging, and nothing is recorded, so the rotation is still due
  // at the next check.
  if (*submitted == SubmitOutcome::lost_race) {
    lock.reset();
    auto converge_call = converge_after_lost_race(state, conversation_id, user_id, "self-update");
    co_await std::move(converge_call);
    co_return false;
  }
  {
    auto turn = co_await slot.mutex.lock();
    // The connection is tested again because the turn was given up during the submission. The
    // epoch stored is the one the commit leads to: based on 7, it records 8.
    if (slot.connection) record_self_update(*slot.connection, conversation_id, epoch + 1);
  }
  core::diag_logf("[mls] self-update: rotated own leaf in {} at epoch {} \u2192 {}", conversation_id, epoch, epoch + 1);
  // The lock is released before the change is announced, so it is not held while that call runs.
  lock.reset();
  auto telling = announce_group_change(state, GroupChange{.kind = GroupChangeKind::epoch_advanced,
                                                         .conversation_id = conversation_id,
                                                         .author = EpochAuthor::own_commit});
  co_await std::move(telling);
  co_return true;
}

}  // namespace venlox::engine::mls
