#pragma once
// Getting a staged commit accepted before it is merged: the submission, the settling of a
// lost answer or a lost race (the log is asked whether the commit at the based-on epoch is
// ours), the rollback of a commit that did not win, the pre-merge sweep of messages still
// sealed at the closing epoch, and the merge. Log lines carry the caller's label
// ("reconcile", "self-update", "migrate") after the area tag.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/commit_submission.hpp"

namespace venlox::engine::mls {

struct StagedCommit {
  // The commit opens a new generation: a sweep that fails twice does not hold its merge back.
  bool migration = false;
  std::string label;
  CommitUpload upload;
};

enum class SubmitOutcome : std::uint8_t {
  won,       // accepted (or found canonical) and merged
  lost_race  // another commit closed the epoch; the pending commit was cleared
};

// Submits, settles, sweeps and merges or rolls back. Call it holding the conversation's
// group lock with the commit staged as the group's pending commit. When the answer was lost
// and the log cannot be read either, the commit stays staged and the read's error is
// returned: the next replay adopts or clears it.
core::asio::awaitable<core::CoreResult<SubmitOutcome>> submit_commit_data(std::shared_ptr<core::AppState> state,
                                                                         StagedCommit staged);

// Clears the pending commit of (conversation, generation); never fails, logs its problems.
core::asio::awaitable<void> rollback_pending_commit(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                    std::int64_t generation);

// Keeps the closing epoch's file KEK, then merges the pending commit. The error texts are
// "group missing at merge time", "mls load for merge: <e>" and "reconcile merge: <e>".
core::CoreResult<void> merge_after_acceptance(core::db::Connection& db, std::string_view conversation_id,
                                              std::int64_t generation);

}  // namespace venlox::engine::mls
