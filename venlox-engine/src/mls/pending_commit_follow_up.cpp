/*
 * Does the work left over once a group's pending commits have been replayed, with ReplayOutcome
 * carrying the facts from step to step. follow_up_pending_commits fixes the order: flagged leaves,
 * local bookkeeping, a possible move to a newer generation, and only without such a move the
 * publishing, announcement, recovery and probe. Database work is done under the slot's mutex,
 * which is released before the service is asked, so later steps read the group again instead of
 * relying on earlier results. The connection may be gone whenever the mutex is taken, and each
 * step checks for that.
 */
#include "venlox/engine/mls/pending_commit_follow_up.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/confirmed_heads.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/group_head.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/replay_neighbours.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;
namespace neighbours = replay_neighbours;

// A state read that failed or was not authorized counts as none. The published GroupInfo
// is included only when `with_group_info` asks for it.
asio::awaitable<std::optional<core::ConversationState>> read_state(std::shared_ptr<core::AppState> state,
                                                                   std::string conversation_id,
                                                                   std::optional<std::int64_t> generation,
                                                                   bool with_group_info) {
  auto query = conversation_state_query(conversation_id, generation);
  query.want_group_info_blob = with_group_info;
  auto read_call = fetch_conversation_state(state, std::move(query));
  auto read = co_await std::move(read_call);
  // Callers cannot tell a refusal from a failed read. Both end in staying put, since
  // may_external_join refuses an absent state.
  if (!read || !read->authorized) co_return std::nullopt;
  co_return std::move(*read);
}

// Splits at commas and trims each item, so " a, b ,c" gives a, b and c. Empty items in the middle
// are kept: "a,,b" gives three. A trailing comma adds none, and an empty text gives an empty list.
std::vector<std::string> trimmed_list(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    // With no comma left, the npos length makes this take the whole rest of the text.
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    out.emplace_back(item);
  }
  return out;
}

// Takes its arguments by value because it is spawned and can outlive the outcome they were copied
// from.
asio::awaitable<void> eviction_reconcile_task(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                              std::string user_id) {
  auto reconcile_call = neighbours::reconcile(state, conversation_id, user_id);
  auto reconciled = co_await std::move(reconcile_call);
  if (!reconciled) {
    core::diag_logf("[mls] process_pending_commits: eviction reconcile for {} failed: {}", conversation_id,
                    reconciled.error().display());
  }
}

// Item 1: leaves an applied commit added without proof of their account.
asio::awaitable<void> handle_flagged_leaves(std::shared_ptr<core::AppState> state, const ReplayOutcome& outcome) {
  // The directory is loaded only after the catch-up has ended, so the recheck does not run on a
  // directory fetched before it.
  if (outcome.catch_up) {
    auto wait_call = outcome.catch_up->wait();
    co_await std::move(wait_call);
  }
  std::vector<std::string> users;
  for (const auto& leaf : outcome.flagged) users.push_back(leaf.user_id);
  // One user can own several flagged leaves, so the ids are sorted and deduplicated before the
  // lookup.
  std::sort(users.begin(), users.end());
  dedup_strings(users);
  // Starts from the full list so that a directory that fails to load leaves each leaf flagged with
  // its first verdict, rather than clearing it.
  std::vector<FlaggedLeaf> remaining = outcome.flagged;
  auto load_call = load_identity_directory(state, outcome.user_id, std::move(users));
  if (auto directory = co_await std::move(load_call)) {
    remaining = recheck_flagged_leaves(std::move(remaining), *directory);
  }
  for (const auto& leaf : remaining) {
    // An unverifiable leaf is not reported, but it stays in `remaining` and so still leads to the
    // reconcile below.
    if (leaf.unverifiable) continue;
    const std::string detail = fmt::format("conversation={} user={} epoch={} reason={}", outcome.conversation_id,
                                           leaf.user_id, leaf.epoch, leaf.reason);
    auto report_call = report_uncertified_leaf(state, outcome.user_id, leaf.device_id, detail);
    co_await std::move(report_call);
  }
  if (remaining.empty()) co_return;
  // Spawned so that the follow-up does not wait for it. The strings are copied into the closure
  // because `outcome` is only a reference here.
  state->spawn([state, conversation_id = outcome.conversation_id, user_id = outcome.user_id] {
    return eviction_reconcile_task(state, conversation_id, user_id);
  });
}

// Item 2: the epoch at which this device left the tree, and when it came back.
bool record_departure(core::db::Connection& db, const ReplayOutcome& outcome) {
  // An explicit removal epoch wins. Without one, an eviction failure dates the departure to the
  // epoch the replay expected next; any other outcome is no departure.
  std::optional<std::uint64_t> left_at = outcome.removal_epoch;
  if (!left_at && outcome.failure == ReplayFailure::Evicted) left_at = outcome.expected_epoch;
  if (!left_at) return false;
  std::optional<std::uint64_t> back;
  if (!outcome.device_id.empty()) back = readded_epoch(outcome.commits, outcome.device_id, *left_at);
  // A commit made in epoch n leads to epoch n + 1, so the device is back one past the commit that
  // added it. Leaving at 5 with a re-adding commit at 7 is recorded as 5 to 8. The 0 passed
  // otherwise is ignored because the flag is false.
  record_left_tree(db, outcome.conversation_id, outcome.generation, *left_at, back.has_value(),
                   back ? *back + 1 : 0);
  // True even when the device was added again; recover then skips its rebuild mark.
  return true;
}

// Item 3: a pending commit the log never confirmed would later merge into a phantom epoch.
void clear_dangling_pending_commit(core::db::Connection& db, const ReplayOutcome& outcome) {
  // The head is peeked at first, so the whole group is loaded only when a pending commit is
  // indicated.
  auto head = peek_group_head(db, outcome.conversation_id, outcome.generation);
  if (!head || !head->has_pending_commit) return;
  LoadOutcome loaded = load_mls_group(db, outcome.conversation_id, outcome.generation);
  auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  // Checked again on the loaded group, since the load may have found nothing or something
  // unreadable.
  if (group == nullptr || group->pending_commit() == nullptr) return;
  if (clear_pending_commit(*group, db)) {
    core::diag_logf("[mls] process_pending_commits: cleared a dangling pending commit for {} (never landed) to avoid "
                    "a phantom-epoch merge",
                    outcome.conversation_id);
  }
}

void log_advanced(const ReplayOutcome& outcome, std::int64_t next) {
  core::diag_logf("[mls] process_pending_commits: {} advanced generation {} -> {} \u2014 replaying the new lineage",
                  outcome.conversation_id, outcome.generation, next);
}

// Item 4: a newer generation held here or published by the service. True when adopted.
asio::awaitable<bool> advance_lineage(std::shared_ptr<core::AppState> state, const ReplayOutcome& outcome) {
  const std::string& conversation = outcome.conversation_id;
  auto& slot = *state->db();
  LaterGenerationLookup later = NoLaterGeneration{};
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return false;
    // Groups already held on this device are looked at first; the service's successor is
    // considered only further down.
    later = find_later_generation(*slot.connection, conversation, outcome.generation);
  }
  if (auto* unreadable = std::get_if<LaterGenerationUnreadable>(&later)) {
    core::diag_logf("[mls] process_pending_commits: {} generation {} cannot be read \u2014 staying on {}", conversation,
                    unreadable->generation, outcome.generation);
    // Stopping here keeps an unreadable newer group from being passed over in favour of an
    // external join.
    co_return false;
  }
  if (auto* found = std::get_if<LaterGeneration>(&later)) {
    auto read_call = read_state(state, conversation, std::nullopt, true);
    auto lineage = co_await std::move(read_call);
    // A group held here is adopted only if the service has reached its generation. With generation
    // 3 found, a published 3 or 4 confirms it, while a published 2 leaves it ignored and the
    // successor check still runs.
    if (lineage && lineage->group_info && lineage->group_info->generation >= found->generation) {
      auto advance_call = neighbours::advance_generation(state, conversation, outcome.generation, found->generation);
      co_await std::move(advance_call);
      log_advanced(outcome, found->generation);
      co_return true;
    }
    core::diag_logf("[mls] process_pending_commits: {} holds a group at generation {} that the log does not know "
                    "about \u2014 ignoring it (an abandoned migration) and staying on {}",
                    conversation, found->generation, outcome.generation);
  }
  // Successor check: the service moved on and no Welcome brought this device along.
  auto successor_call = read_state(state, conversation, std::nullopt, true);
  std::optional<core::ConversationState> current = co_await std::move(successor_call);
  // The published generation must be strictly newer: on generation 2, a published 2 changes
  // nothing and a 3 goes on to the join.
  if (!current || !current->group_info ||
      current->group_info->generation <= outcome.generation) {
    co_return false;
  }
  if (!may_external_join(current, conversation, outcome.user_id)) co_return false;
  core::diag_logf("[mls] process_pending_commits: {} was migrated to generation {} but no Welcome reached this device "
                  "\u2014 external-joining the successor",
                  conversation, current->group_info->generation);
  auto join_call = neighbours::external_join(state, conversation, outcome.user_id, outcome.catch_up_marker);
  if (auto joined = co_await std::move(join_call); !joined) {
    core::diag_logf("[mls] process_pending_commits: successor external-join failed for {}: {}", conversation,
                    joined.error().display());
    co_return false;
  }
  // A join that reported success is still checked against the stored generation. Starting from the
  // old value means that a closed connection counts as no advance.
  std::int64_t now_at = outcome.generation;
  {
    auto turn = co_await slot.mutex.lock();
    if (slot.connection) now_at = load_mls_generation(*slot.connection, conversation);
  }
  if (now_at <= outcome.generation) co_return false;
  // The old group is dropped only now that a newer generation is on record, so a join that changed
  // nothing does not cost the device its group. A failure to drop it does not undo the advance.
  auto forget_call = forget_group(*state, conversation, outcome.generation);
  (void)co_await std::move(forget_call);
  log_advanced(outcome, now_at);
  co_return true;
}

// Items 8 and 9: rebuild a group the replay gave up, or wait for the Welcome that will.
asio::awaitable<void> recover(std::shared_ptr<core::AppState> state, const ReplayOutcome& outcome, bool left) {
  const std::string& conversation = outcome.conversation_id;
  auto& slot = *state->db();
  bool group_exists = false;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    LoadOutcome loaded = load_mls_group(*slot.connection, conversation, outcome.generation);
    // Unreadable is not the same as missing. Returning here keeps the stored group from being
    // replaced by a join.
    if (std::holds_alternative<GroupUnreadable>(loaded)) {
      core::diag_logf("[mls] process_pending_commits: {} generation {} cannot be read \u2014 holding instead of "
                      "recovering",
                      conversation, outcome.generation);
      co_return;
    }
    group_exists = std::holds_alternative<grovekit::MlsGroup>(loaded);
  }
  // Two cases go on from here: the group is missing, or it is present but the replay failed.
  if (group_exists && !outcome.failure) co_return;
  auto read_call = read_state(state, conversation, outcome.generation, false);
  std::optional<core::ConversationState> view = co_await std::move(read_call);
  // Written before the checks below, so the mark is also left when this call ends up waiting for a
  // Welcome or staying out.
  if (!left) {
    auto turn = co_await slot.mutex.lock();
    if (slot.connection) {
      neighbours::record_rebuild_pending(*slot.connection, conversation, outcome.generation, outcome.expected_epoch);
    }
  }
  // Only a missing group waits for the Welcome. One that is present but failed goes on to the
  // membership check.
  if (!group_exists && view && view->welcome_pending) {
    core::diag_logf("[mls] process_pending_commits: group {} is gone and a Welcome for this device is pending \u2014 "
                    "awaiting it rather than external-joining",
                    conversation);
    co_return;
  }
  // A state read that failed also stops here, so nothing is dropped or joined without the
  // service's answer.
  if (!may_external_join(view, conversation, outcome.user_id)) co_return;
  // The failed group is dropped only once a join is allowed, so a device that must stay out keeps
  // what it has.
  if (group_exists) {
    auto forget_call = forget_group(*state, conversation, outcome.generation);
    (void)co_await std::move(forget_call);
  }
  core::diag_logf("[mls] process_pending_commits: group {} was deleted during processing \u2014 external-joining to "
                  "recover",
                  conversation);
  auto join_call = neighbours::external_join(state, conversation, outcome.user_id, outcome.catch_up_marker);
  if (auto joined = co_await std::move(join_call); !joined) {
    core::diag_logf("[mls] process_pending_commits: recovery external-join failed for {}: {}", conversation,
                    joined.error().display());
  }
}

// Item 10: confirm the head with the service at most once a day per unchanged head.
asio::awaitable<void> schedule_probe(std::shared_ptr<core::AppState> state, const ReplayOutcome& outcome) {
  // The confirmed head is looked up by device, so without a device id there is nothing to compare.
  if (outcome.device_id.empty()) co_return;
  auto& slot = *state->db();
  std::optional<core::GroupPosition> position;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return;
    // The generation is read afresh because recovery, which runs just before, may have changed it
    // since the outcome was made.
    const std::int64_t generation = load_mls_generation(*slot.connection, outcome.conversation_id);
    LoadOutcome loaded = load_mls_group(*slot.connection, outcome.conversation_id, generation);
    if (auto* group = std::get_if<grovekit::MlsGroup>(&loaded)) position = core::GroupPosition{generation, group->epoch()};
  }
  if (!position) co_return;
  const auto entry = core::confirmed_head(*state, outcome.device_id, outcome.conversation_id);
  // The last confirmed head and the current position are compared here, so an unchanged head is
  // not asked about on every pass.
  if (!neighbours::probe_due(entry, *position, std::chrono::steady_clock::now())) co_return;
  state->spawn([state, device_id = outcome.device_id, conversation_id = outcome.conversation_id,
                user_id = outcome.user_id, position = *position] {
    return core::confirm_group_head_task(state, device_id, conversation_id, user_id, position.generation,
                                         position.epoch);
  });
}

}  // namespace

bool may_external_join(const std::optional<core::ConversationState>& state, std::string_view conversation_id,
                       std::string_view user_id) {
  // An absent state takes this branch too, so the logged reason also covers a state that could not
  // be read.
  if (!state || state->device_registered != true) {
    core::diag_logf("[mls] external-join recovery for {}: device for {} is no longer registered (revoked) \u2014 "
                    "staying out",
                    conversation_id, user_id);
    return false;
  }
  // Registration and membership must both be explicitly true; either one alone is not enough to
  // rejoin.
  if (state->is_member != true) {
    core::diag_logf("[mls] external-join recovery for {}: {} is no longer a group member (removed) \u2014 staying out",
                    conversation_id, user_id);
    return false;
  }
  return true;
}

// Tries the next four generations in ascending order and stops at the first that holds anything:
// from 2 it looks at 3, 4, 5 and 6. An unreadable 4 is therefore reported even if 5 would load.
// The database is used directly, so the caller must hold the slot's mutex.
LaterGenerationLookup find_later_generation(core::db::Connection& db, std::string_view conversation_id,
                                            std::int64_t generation) {
  for (std::int64_t next = generation + 1; next <= generation + 4; ++next) {
    LoadOutcome loaded = load_mls_group(db, conversation_id, next);
    if (std::holds_alternative<grovekit::MlsGroup>(loaded)) return LaterGeneration{next};
    if (std::holds_alternative<GroupUnreadable>(loaded)) return LaterGenerationUnreadable{next};
  }
  return NoLaterGeneration{};
}

// Verifies each leaf again with the given directory. Certified leaves drop out, and the rest carry
// the new verdict and reason in place of the old, in their original order.
std::vector<FlaggedLeaf> recheck_flagged_leaves(std::vector<FlaggedLeaf> flagged, const IdentityDirectory& directory) {
  std::vector<FlaggedLeaf> out;
  for (auto& leaf : flagged) {
    LeafVerdict verdict = verify_leaf_device(directory, leaf.user_id, leaf.device_id, leaf.signature_key,
                                             leaf.signature_scheme, true);
    if (verdict.kind == LeafVerdict::Kind::certified) continue;
    leaf.unverifiable = verdict.kind == LeafVerdict::Kind::unverifiable;
    leaf.reason = std::move(verdict.reason);
    out.push_back(std::move(leaf));
  }
  return out;
}

// Intervals are told apart by their start, so replaying the same departure updates one entry
// instead of adding another.
void record_left_tree(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                      std::uint64_t left_at, bool readded, std::uint64_t readded_at) {
  std::vector<LeftTreeInterval> intervals = read_left_tree(db, conversation_id, generation);
  std::optional<std::uint64_t> end;
  // Keeps the end from falling before the start: left at 5 with a return given as 3 is stored as 5
  // to 5.
  if (readded) end = std::max(readded_at, left_at);
  auto same = std::find_if(intervals.begin(), intervals.end(),
                           [&](const LeftTreeInterval& interval) { return interval.start == left_at; });
  if (same == intervals.end()) {
    intervals.push_back(LeftTreeInterval{.start = left_at, .end = end});
  } else if (same->end && end) {
    // Of two known ends the earlier stays, so {5, 9} updated with 8 becomes {5, 8}.
    same->end = std::min(*same->end, *end);
  } else if (end) {
    // An open interval gets its end here. In the remaining case, where no end is given, an end
    // already stored is kept.
    same->end = end;
  }
  write_left_tree(db, conversation_id, generation, std::move(intervals));
}

// Finds the lowest epoch, from `left_at` on, whose commit added the device. Having left at 5, with
// adding commits at 9, 6 and 3, the answer is 6. The commits need not be sorted.
std::optional<std::uint64_t> readded_epoch(const std::vector<core::CommitWire>& commits, std::string_view device_id,
                                           std::uint64_t left_at) {
  std::optional<std::uint64_t> earliest;
  for (const auto& commit : commits) {
    // The sign is tested before the cast because a negative epoch would turn into a huge unsigned
    // one and pass the comparison.
    if (commit.epoch < 0 || static_cast<std::uint64_t>(commit.epoch) < left_at || !commit.added_device_ids) continue;
    const auto devices = trimmed_list(*commit.added_device_ids);
    // Whole items are compared, so an id that is only part of a longer one does not match.
    if (std::find(devices.begin(), devices.end(), device_id) == devices.end()) continue;
    const auto epoch = static_cast<std::uint64_t>(commit.epoch);
    if (!earliest || epoch < *earliest) earliest = epoch;
  }
  return earliest;
}

asio::awaitable<bool> follow_up_pending_commits(std::shared_ptr<core::AppState> state, ReplayOutcome outcome) {
  if (!outcome.flagged.empty()) {
    auto flagged_call = handle_flagged_leaves(state, outcome);
    co_await std::move(flagged_call);
  }

  auto& slot = *state->db();
  bool left = false;
  {
    auto turn = co_await slot.mutex.lock();
    if (slot.connection) {
      // Recorded before any move to a newer generation, so the departure is kept even when the
      // function returns early.
      left = record_departure(*slot.connection, outcome);
      // On hold, the pending commit is left alone.
      if (!outcome.hold) clear_dangling_pending_commit(*slot.connection, outcome);
    }
  }

  // Without a bound any newer generation may be taken; with one, it must lie beyond this
  // generation. On generation 3, a bound at 4 allows the search and a bound at 3 does not.
  const bool newer_lineage_wanted = outcome.pass_envelopes && !outcome.hold &&
                                    (!outcome.bound || outcome.bound->generation > outcome.generation);
  const std::string& conversation = outcome.conversation_id;
  if (newer_lineage_wanted) {
    auto lineage_call = advance_lineage(state, outcome);
    if (co_await std::move(lineage_call)) {
      auto telling = announce_group_change(state, GroupChange{.kind = GroupChangeKind::epoch_advanced,
                                                               .conversation_id = conversation,
                                                               .author = EpochAuthor::others});
      co_await std::move(telling);
      // Returning true skips the remaining steps, which would act on the generation just left
      // behind; the caller learns that a new lineage is there to replay.
      co_return true;
    }
  }

  auto publish_call = neighbours::ensure_group_info_published(state, conversation, outcome.published_head);
  co_await std::move(publish_call);
  // Told even when nothing moved: a key wrap that a failed post left behind is retried then.
  GroupChange change{.kind = outcome.advanced ? GroupChangeKind::epoch_advanced : GroupChangeKind::caught_up,
                     .conversation_id = conversation,
                     .author = EpochAuthor::others};
  auto telling = announce_group_change(state, std::move(change));
  co_await std::move(telling);
  // Recovery comes after the announcement and before the probe, so the probe looks at the group
  // that recovery left in place.
  auto recover_call = recover(state, outcome, left);
  co_await std::move(recover_call);
  auto probe_call = schedule_probe(state, outcome);
  co_await std::move(probe_call);
  co_return false;
}

}  // namespace venlox::engine::mls
