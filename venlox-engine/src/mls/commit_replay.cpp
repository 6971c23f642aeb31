/*
 * Brings a conversation's local MLS group forward by replaying the delivery service's commit log
 * onto it. process_pending_commits reads the local position under the database mutex, releases it,
 * fetches the conversation state, pins an identity directory and lets replay_rows apply the rows
 * one at a time. Envelopes are opened before each merge, because the merge closes the epoch they
 * belong to. A ReplayOutcome collects the expected epoch, flagged leaves, hold and failure, and is
 * then moved into follow_up_pending_commits, which produces the final result. When there is no
 * local group, start_without_group takes over instead.
 */
#include "venlox/engine/mls/commit_replay.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/commit_row_apply.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/pending_commit_follow_up.hpp"
#include "venlox/engine/mls/replay_neighbours.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// Renders 5 as Some(5) and an empty optional as None, so a log line tells a missing value from a
// stored zero.
std::string optional_text(std::optional<std::int64_t> value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Where the local group stood when the pass began.
struct LocalStart {
  std::int64_t generation = 0;
  // Either this or `pending_commit` forces a read of the service, even when the group has reached
  // the caller's bound.
  bool unconfirmed = false;
  bool present = false;
  bool pending_commit = false;
  // Stays 0 unless the group loaded, so it means something only when `present` is true.
  std::uint64_t epoch = 0;
};

// True once the group has reached the bound. With a bound of generation 2, epoch 7, a group at
// generation 2, epoch 7 or at generation 3, epoch 0 is past it, while generation 2, epoch 6 is
// not. Without a bound the answer is false, so the read goes ahead.
bool past_bound(const LocalStart& local, const std::optional<ReplayBound>& bound) {
  if (!bound) return false;
  return local.generation > bound->generation ||
         (local.generation == bound->generation && local.epoch >= bound->epoch);
}

// The row lies at or past what the caller fetched envelopes for.
bool row_beyond_bound(const std::optional<ReplayBound>& bound, std::int64_t generation, std::int64_t row_epoch) {
  if (!bound) return false;
  // A bound from an older generation covers none of this generation's rows, while one from a newer
  // generation holds none of them back.
  if (bound->generation < generation) return true;
  // With a bound at epoch 7, a row at 6 may be replayed and a row at 7 waits. A negative epoch
  // counts as beyond the bound too.
  return bound->generation == generation && (row_epoch < 0 || static_cast<std::uint64_t>(row_epoch) >= bound->epoch);
}

// The delivery service explains a gap at `expected`: pruned above it, or a hole starting there.
bool gap_is_explained(const core::ConversationState& view, std::uint64_t expected) {
  // Pruned below 10 explains a gap at 9 but not one at 10. The sign is tested before the cast,
  // which would otherwise turn a negative value into a huge epoch that explains nearly any gap.
  if (view.pruned_below && *view.pruned_below >= 0 && static_cast<std::uint64_t>(*view.pruned_below) > expected) {
    return true;
  }
  // Only a hole that starts exactly at the expected epoch counts; one further along does not
  // account for the row missing here.
  return view.hole && view.hole->expected >= 0 && static_cast<std::uint64_t>(view.hole->expected) == expected;
}

// The state a pass works with when the caller's bound shows there is nothing new to read.
core::ConversationState skipped_read_state(const std::string& conversation_id, const LocalStart& local) {
  core::ConversationState view;
  view.conversation_id = conversation_id;
  // Lets the pass get through the membership check in process_pending_commits, which would
  // otherwise end it.
  view.authorized = true;
  // The local position doubles as the head, and no commits are filled in, so the replay loop has
  // no rows to visit.
  view.head = static_cast<std::int64_t>(local.epoch);
  view.head_generation = local.generation;
  view.generation = local.generation;
  return view;
}

// The start of a pass that finds no local group: wait for a Welcome, join by external
// commit from the published GroupInfo, or ask for a welcome poll.
asio::awaitable<bool> start_without_group(std::shared_ptr<core::AppState> state, const ReplayRequest& request,
                                          std::int64_t generation) {
  const std::string& conversation = request.conversation_id;
  // Whether a GroupInfo is published decides between joining and awaiting a Welcome, and
  // the service includes it only when asked.
  auto query = conversation_state_query(conversation, generation);
  query.want_group_info_blob = true;
  auto read_call = fetch_conversation_state(state, std::move(query));
  auto read = co_await std::move(read_call);
  std::optional<core::ConversationState> view;
  // A failed read and an unauthorized reply both leave `view` empty, which leads to the last
  // branch below and its request for a welcome poll.
  if (!read) {
    core::diag_logf("[mls] process_pending_commits: conversation-state for {} failed: {}", conversation,
                    read.error().display());
  } else if (read->authorized) {
    view = std::move(*read);
  }
  const bool may_join = may_external_join(view, conversation, request.user_id);
  // Tested before the GroupInfo, so a pending Welcome wins even when an external join would be
  // possible.
  if (view && view->welcome_pending) {
    core::diag_logf("[mls] process_pending_commits: no local group for {} but an undelivered Welcome targets this "
                    "device \u2014 deferring to the Welcome path (not external-joining) to avoid racing our own Welcome",
                    conversation);
  } else if (view && view->group_info) {
    // If joining is not permitted, the pass ends here without asking for a welcome poll.
    if (may_join) {
      auto join_call = replay_neighbours::external_join(state, conversation, request.user_id, request.catch_up_marker);
      if (auto joined = co_await std::move(join_call); !joined) {
        core::diag_logf("[mls] process_pending_commits: no local group for {}, external-join failed: {}",
                        conversation, joined.error().display());
      }
    }
  } else {
    core::diag_logf("[mls] process_pending_commits: no local group for {} and no published GroupInfo \u2014 awaiting "
                    "a Welcome (external-join would have nothing to join onto); polling welcomes once this pass ends",
                    conversation);
    state->welcomes().welcomes_owed.exchange(true);
  }
  // False even after a successful join, since no commit was replayed onto an existing group.
  co_return false;
}

// Judges the leaves an applied commit added; the commit stays applied whatever they are.
void check_added_leaves(const IdentityDirectory& directory, const core::CommitWire& row,
                        const std::string& conversation_id, const std::vector<TreeMemberIdentity>& added,
                        std::vector<FlaggedLeaf>& flagged) {
  for (const auto& leaf : added) {
    LeafVerdict verdict = verify_leaf_device(directory, leaf.user_id, leaf.device_id, leaf.signature_key,
                                             leaf.signature_scheme, true);
    if (verdict.kind == LeafVerdict::Kind::certified) continue;
    // Keeps a leaf that could not be checked apart from one that was checked and found not to be
    // signed. Both are flagged, and the flag carries the difference.
    const bool unverifiable = verdict.kind == LeafVerdict::Kind::unverifiable;
    core::diag_logf("[mls] process_pending_commits: commit seq {} epoch {} in {} added a leaf for {}:{} that {} ({}) "
                    "\u2014 applied to stay on the canonical branch; flagging for eviction",
                    row.seq, row.epoch, conversation_id, leaf.user_id, leaf.device_id,
                    unverifiable ? "could not be verified against that account (yet)"
                                 : "is NOT cross-signed by that account",
                    verdict.reason);
    // The verdict's reason is moved out here, so the log call above has to come first.
    flagged.push_back(FlaggedLeaf{.user_id = leaf.user_id,
                                  .device_id = leaf.device_id,
                                  .signature_key = leaf.signature_key,
                                  .signature_scheme = leaf.signature_scheme,
                                  .seq = row.seq,
                                  .epoch = row.epoch,
                                  .reason = std::move(verdict.reason),
                                  .unverifiable = unverifiable});
  }
}

// The envelopes the merges open first: the ingest pass's, or read once here before the
// first merge. False (logged) when they cannot be read: nothing is merged then.
asio::awaitable<bool> envelopes_for_merges(std::shared_ptr<core::AppState> state, ReplayOutcome& out) {
  // Once read, the envelopes stay in `out`, so one fetch serves every later row of the replay.
  if (out.envelopes) co_return true;
  auto fetch_call = fetch_merge_envelopes(state, out.conversation_id);
  auto fetched = co_await std::move(fetch_call);
  if (!fetched) {
    core::diag_logf("[mls] process_pending_commits: {} holding at epoch {} \u2014 its envelopes could not be read "
                    "({}); no commit is merged before they are stored",
                    out.conversation_id, out.expected_epoch, fetched.error().display());
    co_return false;
  }
  out.envelopes = std::move(*fetched);
  co_return true;
}

void log_hold(const ReplayOutcome& out) {
  core::diag_logf("[mls] process_pending_commits: {} holding at epoch {} \u2014 its envelopes are not stored yet; "
                  "the next pass retries them (#2174)",
                  out.conversation_id, out.expected_epoch);
}

// The replay loop over the log's rows, in the order the service sent them.
asio::awaitable<void> replay_rows(std::shared_ptr<core::AppState> state, const core::ConversationState& view,
                                  const IdentityDirectory& directory, ReplayOutcome& out) {
  const std::string& conversation = out.conversation_id;
  auto& slot = *state->db();
  for (const auto& row : view.commits) {
    // Checked before the epoch comparison, so a row past the bound ends the loop without being
    // judged as a gap. Neither `hold` nor `failure` is set.
    if (row_beyond_bound(out.bound, out.generation, row.epoch)) {
      // row_beyond_bound is false without a bound, so `out.bound` holds a value here.
      core::diag_logf("[mls] process_pending_commits: {} holding at epoch {} \u2014 commit at epoch {} landed after "
                      "this pass fetched its envelopes (bound {}); the next pass applies it",
                      conversation, out.expected_epoch, row.epoch, replay_bound_text(*out.bound));
      break;
    }
    // Rows must continue the group's epoch without a step missing. A group at epoch 5 takes the
    // row at epoch 5 and moves to 6; a row at 4 or 7 is a gap. A negative epoch is caught before
    // the cast.
    if (row.epoch < 0 || static_cast<std::uint64_t>(row.epoch) != out.expected_epoch) {
      const std::string hole = optional_text(view.hole ? std::optional(view.hole->expected) : std::nullopt);
      const std::string pruned = optional_text(view.pruned_below);
      // Both branches end the loop; what differs is whether the local group survives. It is
      // dropped only when the service itself accounts for the missing rows.
      if (gap_is_explained(view, out.expected_epoch)) {
        core::diag_logf("[mls] process_pending_commits: epoch gap for {}: expected {}, got {} (hole={} pruned_below={}) "
                        "\u2014 dropping local group to recover via external join",
                        conversation, out.expected_epoch, row.epoch, hole, pruned);
        // What the group can still open goes into the database before the group goes.
        auto envelopes_call = envelopes_for_merges(state, out);
        if (co_await std::move(envelopes_call)) {
          auto turn = co_await slot.mutex.lock();
          if (slot.connection) (void)out.envelopes->open_before_merge(*slot.connection);
        }
        auto forget_call = forget_group(*state, conversation, out.generation);
        (void)co_await std::move(forget_call);
      } else {
        core::diag_logf("[mls] process_pending_commits: epoch gap for {}: expected {}, got {} \u2014 but the DS "
                        "declared no prune or hole covering it (hole={} pruned_below={}). Holding at {} rather than "
                        "destroying MLS state on an unexplained batch",
                        conversation, out.expected_epoch, row.epoch, hole, pruned, out.expected_epoch);
      }
      break;
    }

    // Done before the lock below is taken, so the database mutex is not held while envelopes are
    // being fetched.
    auto envelopes_call = envelopes_for_merges(state, out);
    if (!co_await std::move(envelopes_call)) {
      out.hold = true;
      break;
    }
    // Declared outside the locked block so the outcome can be judged after the mutex is released.
    RowOutcome applied = RowHeld{};
    {
      auto turn = co_await slot.mutex.lock();
      // The connection is looked up again under each new lock, because it can go away while this
      // coroutine is suspended. The loop then stops with neither `hold` nor `failure` set.
      if (!slot.connection) break;
      // The epoch this commit closes: its messages first.
      if (!out.envelopes->open_before_merge(*slot.connection)) {
        out.hold = true;
        log_hold(out);
        break;
      }
      // Runs under the same lock as the envelope step above, so no other holder of the mutex can
      // move the group between the two.
      applied = apply_commit_row(*slot.connection, conversation, out.generation, row.commit, out.expected_epoch);
    }
    // A held row records nothing in `out`: the expected epoch stays put and a later pass can try
    // the same row again.
    if (std::holds_alternative<RowHeld>(applied)) break;
    if (auto* failure = std::get_if<ReplayFailure>(&applied)) {
      out.failure = *failure;
      core::diag_logf("[mls] process_pending_commits: {} cannot advance past epoch {} ({}) \u2014 recovering rather "
                      "than wedging (#680)",
                      conversation, out.expected_epoch, replay_failure_name(*failure));
      break;
    }
    auto& done = std::get<AppliedRow>(applied);
    // Keeps the first removal seen, so a later row cannot overwrite its epoch.
    if (done.removed_self && !out.removal_epoch) out.removal_epoch = done.new_epoch;
    check_added_leaves(directory, row, conversation, done.added, out.flagged);
    // One commit moves the group by exactly one epoch, so a merge at 5 must end at 6. This comes
    // after the leaf check, so leaves added by a commit that fails here are still flagged.
    if (done.new_epoch != out.expected_epoch + 1) {
      core::diag_logf("[mls] process_pending_commits: {} applied the commit at epoch {} but the group is at epoch {}, "
                      "not {} \u2014 refusing to replay against a desynchronised counter",
                      conversation, out.expected_epoch, done.new_epoch, out.expected_epoch + 1);
      out.failure = ReplayFailure::EpochDesync;
      break;
    }
    out.expected_epoch = done.new_epoch;
    out.advanced = true;
  }
  // Before the replay moves on to a newer generation (dropping this one), the head epoch's
  // messages are stored too.
  if (out.pass_envelopes && !out.hold && !out.failure) {
    auto turn = co_await slot.mutex.lock();
    if (slot.connection && !out.envelopes->open_before_merge(*slot.connection)) {
      out.hold = true;
      log_hold(out);
    }
  }
}

}  // namespace

std::string replay_bound_text(const ReplayBound& bound) {
  return fmt::format("ReplayBound {{ generation: {}, epoch: {} }}", bound.generation, bound.epoch);
}

std::string_view replay_failure_name(ReplayFailure failure) {
  // There is no default label, so a compiler can warn when a new failure has no name here. The
  // return after the switch catches values outside the enum.
  switch (failure) {
    case ReplayFailure::GroupMissing: return "GroupMissing";
    case ReplayFailure::MalformedCommit: return "MalformedCommit";
    case ReplayFailure::NotAProtocolMessage: return "NotAProtocolMessage";
    case ReplayFailure::NotACommit: return "NotACommit";
    case ReplayFailure::WrongGroup: return "WrongGroup";
    case ReplayFailure::EpochDesync: return "EpochDesync";
    case ReplayFailure::MergeFailed: return "MergeFailed";
    case ReplayFailure::Evicted: return "Evicted";
    case ReplayFailure::ForkedTree: return "ForkedTree";
    case ReplayFailure::OwnCommitMergeFailed: return "OwnCommitMergeFailed";
    case ReplayFailure::Unclassified: return "Unclassified";
  }
  return "Unclassified";
}

namespace replay {

// The request is taken by value so that it lives in the coroutine frame across suspensions;
// start_without_group borrows it from there. Being signed out or failing to read the conversation
// state gives an error, while an unreadable group or a lost membership gives false. Otherwise the
// result comes from start_without_group or from the follow-up.
asio::awaitable<core::CoreResult<bool>> process_pending_commits(std::shared_ptr<core::AppState> state,
                                                                ReplayRequest request) {
  const std::string conversation = request.conversation_id;
  auto& slot = *state->db();
  LocalStart local;
  {
    // One lock covers the generation, the join marker and the group, so the three describe the
    // same moment. It is released at the end of the block, before anything is fetched, and
    // replay_rows takes it again for each row.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
    core::db::Connection& db = *slot.connection;
    local.generation = load_mls_generation(db, conversation);
    local.unconfirmed = has_unconfirmed_join(db, conversation, local.generation);
    LoadOutcome loaded = load_mls_group(db, conversation, local.generation);
    // Kept apart from an absent group: that case goes on to start_without_group, which could join
    // anew while the old state is still stored.
    if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
      core::diag_logf("[mls] process_pending_commits: {} generation {} cannot be read ({}) \u2014 holding: nothing "
                      "replayed, joined or advanced",
                      conversation, local.generation, unreadable->error);
      co_return false;
    }
    if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) {
      local.present = true;
      local.pending_commit = group->pending_commit() != nullptr;
      local.epoch = group->epoch();
    }
  }
  if (!local.present) {
    auto start_call = start_without_group(state, request, local.generation);
    co_return co_await std::move(start_call);
  }

  // `expected_epoch` starts at the local epoch because the first row to apply is the commit that
  // closes that epoch.
  ReplayOutcome out{.conversation_id = conversation,
                    .user_id = request.user_id,
                    .generation = local.generation,
                    .expected_epoch = local.epoch,
                    .bound = request.bound,
                    .envelopes = request.envelopes,
                    .pass_envelopes = request.envelopes != nullptr,
                    .catch_up_marker = request.catch_up_marker};

  // Skipping is allowed only when nothing local waits on the log. A pending commit may turn up
  // there as one of our own rows, and an unconfirmed join is cleared when a row is applied, so
  // either one forces the read even at the bound.
  const bool skip_read = !local.pending_commit && !local.unconfirmed && past_bound(local, request.bound);
  out.catch_up = current_catch_up_pass(*state, request.catch_up_marker);

  core::ConversationState view;
  if (skip_read) {
    view = skipped_read_state(conversation, local);
    // Without a read there is no GroupInfo to take the head from, so the caller's value is carried
    // over.
    out.published_head = request.published_head;
  } else {
    auto query = conversation_state_query(conversation, local.generation);
    // Asks from the local epoch, the same value the replay expects of its first row.
    query.since = static_cast<std::int64_t>(local.epoch);
    auto read_call = fetch_conversation_state(state, std::move(query));
    auto read = co_await std::move(read_call);
    if (!read) co_return std::unexpected(std::move(read.error()));
    view = std::move(*read);
    if (view.group_info) {
      out.published_head =
          core::GroupPosition{view.group_info->generation, static_cast<std::uint64_t>(view.group_info->epoch)};
    }
  }
  if (!view.authorized) {
    core::diag_logf("[mls] process_pending_commits: {} is not a member of {} \u2014 nothing to replay",
                    request.user_id, conversation);
    co_return false;
  }
  // This branch and the next only log. The group is dropped later, in replay_rows, if a row
  // arrives whose epoch shows the gap.
  if (view.pruned_below && *view.pruned_below > static_cast<std::int64_t>(local.epoch)) {
    core::diag_logf("[mls] process_pending_commits: {} generation {} is pruned below epoch {} but we are at {} \u2014 "
                    "the missing commits are retention-collected, not lost; recovering via external join",
                    conversation, local.generation, *view.pruned_below, local.epoch);
  }
  if (view.hole) {
    core::diag_logf("[mls] process_pending_commits: {} generation {} has a HOLE \u2014 expected epoch {}, found {}. "
                    "This is damage in the log, not a prune and not a torn read (the DS checked contiguity in the same "
                    "transaction as the head); recovering via external join",
                    conversation, local.generation, view.hole->expected, view.hole->found);
  }

  auto device_call = state->ds().device_id.get();
  std::optional<std::string> device = co_await std::move(device_call);
  if (device) out.device_id = std::move(*device);
  auto pin_call = pin_to_local_trust(state, identity_directory_from_rows(view.added_identities), request.user_id);
  auto pinned = co_await std::move(pin_call);
  // Stays empty when pinning fails, and the replay goes on regardless: commits have to be applied
  // to follow the log, and the leaves they add can still be flagged.
  IdentityDirectory directory;
  if (pinned) {
    directory = std::move(*pinned);
  } else {
    core::diag_logf("[mls] process_pending_commits: cannot pin the identity directory for {} ({}) \u2014 treating "
                    "every added leaf as unverifiable this pass",
                    conversation, pinned.error().display());
  }

  // `view`, `directory` and `out` are borrowed by the callee, which is safe because this frame
  // keeps them alive until the await returns.
  auto rows_call = replay_rows(state, view, directory, out);
  co_await std::move(rows_call);
  // Messages this replay opened from its own read; a pass's envelopes are the pass's to report.
  if (out.envelopes && !out.pass_envelopes) out.envelopes->after_merge_outside_pass(state);
  // Moved only now because replay_rows iterates these commits. The next line gives away `out` as a
  // whole, so neither may be read after it.
  out.commits = std::move(view.commits);
  auto follow_up_call = follow_up_pending_commits(state, std::move(out));
  co_return co_await std::move(follow_up_call);
}

}  // namespace replay

}  // namespace venlox::engine::mls
