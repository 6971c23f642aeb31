/*
 * Applies one row of the commit log to the stored MLS group as a single database unit.
 * apply_commit_row loads the group, opens a savepoint and calls apply_to_group, which decodes the
 * row, checks that it is a commit for this very group and merges it. The outcome then settles the
 * database: an applied row is committed together with the clearing of the join marker, while a
 * failure from apply_to_group is rolled back and the group wiped. RowHeld tells the caller to stop
 * without treating the group as broken.
 */
#include "venlox/engine/mls/commit_row_apply.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "grovekit/commit.hpp"
#include "grovekit/framing.hpp"
#include "grovekit/incoming.hpp"
#include "venlox/api/codec.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::mls {

namespace {

std::string_view content_type_name(grovekit::ContentType type) {
  switch (type) {
    case grovekit::ContentType::Application: return "Application";
    case grovekit::ContentType::Proposal: return "Proposal";
    case grovekit::ContentType::Commit: return "Commit";
  }
  return "Unknown";
}

std::string_view wire_body_name(const grovekit::MlsMessageBody& body) {
  // The numbers are positions in the body variant, so reordering its alternatives would put wrong
  // names in the log.
  switch (body.index()) {
    case 2: return "Welcome";
    case 3: return "GroupInfo";
    case 4: return "KeyPackage";
    default: return "protocol message";
  }
}

// The members of a group as the leaf check sees them, in leaf order.
std::vector<TreeMemberIdentity> group_members(const grovekit::MlsGroup& group) {
  // The scheme follows from the group's ciphersuite, so every member gets the same value.
  const auto scheme = static_cast<std::uint16_t>(grovekit::signature_scheme(group.ciphersuite()));
  std::vector<TreeMemberIdentity> out;
  for (const auto& member : group.members()) {
    const auto& identity = member.credential.serialized_credential_content;
    // A credential without a device id is kept with an empty one rather than left out, so its leaf
    // still reaches the check.
    out.push_back(TreeMemberIdentity{.user_id = credential_user_id(identity),
                                     .device_id = credential_device_id(identity).value_or(std::string()),
                                     .signature_key = member.signature_key,
                                     .signature_scheme = scheme});
  }
  return out;
}

// Compares user and device ids. With A:1 and B:1 before and A:1, B:1 and B:2 after, only B:2 is
// left. `after` is a copy owned by this function and is filtered in place, which keeps leaf order.
std::vector<TreeMemberIdentity> added_members(const std::vector<TreeMemberIdentity>& before,
                                              std::vector<TreeMemberIdentity> after) {
  std::erase_if(after, [&](const TreeMemberIdentity& leaf) {
    return std::any_of(before.begin(), before.end(), [&](const TreeMemberIdentity& old) {
      return old.user_id == leaf.user_id && old.device_id == leaf.device_id;
    });
  });
  return after;
}

ReplayFailure classify_processing_error(const grovekit::ProcessMessageError& error) {
  using PE = grovekit::ProcessMessageError;
  // Only a use after eviction counts as Evicted; other group-state errors fall through to
  // Unclassified.
  if (error.kind == PE::GroupState) {
    const auto* use = error.wrapped<grovekit::GroupUseError>();
    if (use != nullptr && use->kind == grovekit::GroupUseError::UseAfterEviction) return ReplayFailure::Evicted;
  }
  // A commit the group rejects as invalid is taken as a sign that the local tree has parted from
  // the one the commit was made on.
  if (error.kind == PE::Validation || error.kind == PE::InvalidCommit) return ReplayFailure::ForkedTree;
  return ReplayFailure::Unclassified;
}

// Borrows the connection and the conversation id, so it must not outlive the apply_commit_row call
// that builds it.
struct RowContext {
  core::db::Connection& db;
  std::string_view conversation_id;
  std::int64_t generation;
  // Serves the log lines only; whether the commit fits is decided against the group itself.
  std::uint64_t epoch;
};

// The steps after the group loaded; a failure here leaves the group to be wiped.
std::variant<AppliedRow, ReplayFailure> apply_to_group(const RowContext& row, grovekit::MlsGroup& group,
                                                       std::string_view commit_text) {
  // Nothing before process_message writes to the group or its storage. These early checks only
  // settle which failure is reported.
  auto bytes = api::base64_decode(commit_text);
  if (!bytes) {
    core::diag_logf(
        "[mls] process_pending_commits: deserialize failed for {} at epoch {}: commit_data: invalid base64 from DS: {} "
        "\u2014 recovering via external-join",
        row.conversation_id, row.epoch, bytes.error().text());
    return ReplayFailure::MalformedCommit;
  }
  auto message = grovekit::decode_exact_with(*bytes, [](grovekit::Reader& r) { return grovekit::decode_mls_message(r); });
  if (!message) {
    core::diag_logf("[mls] process_pending_commits: deserialize failed for {} at epoch {}: {} \u2014 recovering via "
                    "external-join",
                    row.conversation_id, row.epoch, message.error().display());
    return ReplayFailure::MalformedCommit;
  }
  const auto* public_message = std::get_if<grovekit::PublicMessage>(&message->body);
  const auto* private_message = std::get_if<grovekit::PrivateMessage>(&message->body);
  // Past this check exactly one of the two pointers is set, so the conditionals below may use the
  // private message whenever the public one is null.
  if (public_message == nullptr && private_message == nullptr) {
    core::diag_logf("[mls] process_pending_commits: protocol msg failed for {} at epoch {}: a {} is not a public or "
                    "private message \u2014 recovering via external-join",
                    row.conversation_id, row.epoch, wire_body_name(message->body));
    return ReplayFailure::NotAProtocolMessage;
  }
  const grovekit::Bytes& named_group =
      public_message != nullptr ? public_message->content.group_id : private_message->group_id;
  // The label includes the generation, so a commit from another generation of the same
  // conversation is refused as well.
  if (named_group != generation_label(row.conversation_id, row.generation)) {
    core::diag_logf("[mls] process_pending_commits: commit-log row at epoch {} for {} names a different group id ({}) "
                    "\u2014 recovering via external-join",
                    row.epoch, row.conversation_id, text::utf8_lossy(named_group));
    return ReplayFailure::WrongGroup;
  }
  const grovekit::ContentType type =
      public_message != nullptr ? public_message->content.content_type() : private_message->content_type;
  if (type != grovekit::ContentType::Commit) {
    core::diag_logf("[mls] process_pending_commits: commit-log row at epoch {} for {} is a {}, not a Commit \u2014 "
                    "recovering via external-join rather than advancing the replay counter past a row that cannot "
                    "advance the group",
                    row.epoch, row.conversation_id, content_type_name(type));
    return ReplayFailure::NotACommit;
  }

  // Taken before processing because the merge changes the group in place, and the added leaves are
  // found by comparing both lists.
  const std::vector<TreeMemberIdentity> before = group_members(group);
  // Works on the caller's connection, so what it writes falls under the caller's savepoint.
  MlsKvStorage storage(row.db);
  auto processed = grovekit::process_message(group, storage, *message);
  if (!processed) {
    const ReplayFailure failure = classify_processing_error(processed.error());
    core::diag_logf("[mls] process_pending_commits: commit at epoch {} for {} failed to apply ({}) \u2014 classified "
                    "{}, deleting local group to re-join",
                    row.epoch, row.conversation_id, processed.error().message(), replay_failure_name(failure));
    return failure;
  }
  bool removed_self = false;
  if (auto* staged = std::get_if<grovekit::StagedCommit>(&processed->content)) {
    // Read before the staged commit is moved into the merge below.
    removed_self = staged->self_removed();
    // Has to run before the merge, while the group is still at the epoch being closed.
    keep_epoch_kek(row.db, group);
    if (auto merged = grovekit::merge_commit_into_group(group, storage, std::move(*staged)); !merged) {
      core::diag_logf("[mls] process_pending_commits: merge failed for {} at epoch {}: {} \u2014 recovering via "
                      "external-join",
                      row.conversation_id, row.epoch, merged.error().message());
      return ReplayFailure::MergeFailed;
    }
  } else if (std::holds_alternative<grovekit::OwnCommit>(processed->content) ||
             std::holds_alternative<grovekit::OwnMessage>(processed->content)) {
    // A commit this device sealed itself cannot be opened again; the row is a Commit from
    // our own leaf at the group's epoch, which only the pending commit can be.
    if (group.pending_commit() == nullptr) {
      core::diag_logf("[mls] process_pending_commits: own commit at epoch {} for {} but no pending commit to adopt "
                      "\u2014 recovering via external-join",
                      row.epoch, row.conversation_id);
      return ReplayFailure::OwnCommitMergeFailed;
    }
    keep_epoch_kek(row.db, group);
    // Merges the pending commit already held by the group; the row only confirms that the service
    // accepted it.
    if (auto merged = grovekit::merge_own_commit(group, storage); !merged) {
      core::diag_logf("[mls] process_pending_commits: own commit at epoch {} for {} but merge_pending failed ({}) "
                      "\u2014 recovering via external-join",
                      row.epoch, row.conversation_id, merged.error().message());
      return ReplayFailure::OwnCommitMergeFailed;
    }
    core::diag_logf("[mls] process_pending_commits: adopted our own commit at epoch {} for {}", row.epoch,
                    row.conversation_id);
  } else {
    core::diag_logf("[mls] process_pending_commits: unexpected non-commit content at epoch {} for {} \u2014 "
                    "recovering via external-join",
                    row.epoch, row.conversation_id);
    return ReplayFailure::NotACommit;
  }
  // Built after the merge, so a group that was at epoch 5 reports 6 and the new member list. The
  // own-commit path has no staged commit to ask about removal, so the group's active state covers
  // it.
  return AppliedRow{.new_epoch = group.epoch(),
                    .added = added_members(before, group_members(group)),
                    .removed_self = removed_self || !group.is_active()};
}

}  // namespace

// Takes no lock itself; replay_rows calls it with the database mutex held. A ReplayFailure means
// this group cannot continue along the log, while RowHeld means the same row may be tried again.
RowOutcome apply_commit_row(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation,
                            std::string_view commit_text, std::uint64_t expected_epoch) {
  LoadOutcome loaded = load_stored_group(db, generation_label(conversation_id, generation));
  // Reported as a failure without a wipe, since there is no stored group to remove.
  if (std::holds_alternative<GroupAbsent>(loaded)) {
    core::diag_logf("[mls] process_pending_commits: no local group for {} gen {} at epoch {} \u2014 recovering via "
                    "external-join",
                    conversation_id, generation, expected_epoch);
    return ReplayFailure::GroupMissing;
  }
  // Held rather than failed, so state that cannot be read right now is not wiped.
  if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
    core::diag_logf("[mls] process_pending_commits: {} gen {} cannot be read ({}) \u2014 holding at epoch {}",
                    conversation_id, generation, unreadable->error, expected_epoch);
    return RowHeld{};
  }
  auto& group = std::get<grovekit::MlsGroup>(loaded);
  const RowContext row{db, conversation_id, generation, expected_epoch};
  // Opening the commit moves its sender's handshake ratchet and the merge moves the epoch:
  // both land together or not at all, so a crash or a failed merge in between never leaves
  // a commit whose key is spent on a group that did not take it.
  auto unit = core::db::Savepoint::begin(db, "commit_row");
  if (!unit) {
    core::diag_logf("[mls] process_pending_commits: {} gen {} cannot open its commit's savepoint ({}) \u2014 holding "
                    "at epoch {}",
                    conversation_id, generation, unit.error().display(), expected_epoch);
    return RowHeld{};
  }
  auto applied = apply_to_group(row, group, commit_text);
  if (auto* failure = std::get_if<ReplayFailure>(&applied)) {
    // The rollback has to precede the wipe; in the other order it would bring the wiped state
    // back.
    unit->rollback();
    // A group that cannot take the log's next commit is rebuilt whole, never left half-moved.
    (void)wipe_group_state(db, group);
    return *failure;
  }
  // Inside the savepoint, so the marker is cleared only if the commit itself is kept.
  clear_unconfirmed_join(db, conversation_id, generation);
  // The group object has already advanced in memory, but it is local to this call. The next
  // attempt loads the group from the database again.
  if (auto committed = unit->commit(); !committed) {
    core::diag_logf("[mls] process_pending_commits: {} gen {} could not keep the commit at epoch {} ({}) \u2014 "
                    "holding there",
                    conversation_id, generation, expected_epoch, committed.error().display());
    return RowHeld{};
  }
  return std::get<AppliedRow>(std::move(applied));
}

}  // namespace venlox::engine::mls
