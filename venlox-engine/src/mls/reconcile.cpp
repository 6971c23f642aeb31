/*
 * Brings a conversation's MLS group into line with the roster, devices and key packages the
 * service reports. reconcile_group makes one pass under the group lock: it reads the service,
 * snapshots the local group, claims packages, stages a commit and submits it. The database mutex
 * is taken only in short blocks, never across a service call made here. A pass that cannot rely on
 * what it read stands down with an empty outcome, and reconcile_with_retry runs another pass when
 * a commit loses its epoch to another one.
 */
#include "venlox/engine/mls/reconcile.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/mls/unfinished_creation.hpp"
#include "venlox/engine/mls/catch_up_marker.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/converge_after_lost_race.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/core/ds/ds_post.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// What the pass read from the service before it touches the group.
struct ServiceView {
  // The same users as members, kept as a set for lookups; the vector is what the service calls are
  // given.
  UserIdSet member_user_ids;
  std::vector<std::string> members;
  PairSet holders;
  // The same pairs as holders, in the order the service answered, which is the order packages are
  // claimed in.
  std::vector<DevicePair> holder_order;
  PairSet registered_devices;
  IdentityDirectory directory;
};

// What the group looked like when the pass read it.
struct GroupView {
  std::int64_t generation = 0;
  std::uint16_t suite = 0;
  // One user and device pair for each occupied leaf; the device id is empty where the credential
  // carries none.
  PairSet leaf_pairs;
};

// Must run while the caller holds the database turn. Any load outcome other than a usable group
// gives nullopt, which ends the pass without an error.
std::optional<GroupView> read_group_view(core::db::Connection& db, std::string_view conversation_id) {
  GroupView view;
  view.generation = load_mls_generation(db, conversation_id);
  LoadOutcome loaded = load_mls_group(db, conversation_id, view.generation);
  auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  if (group == nullptr) return std::nullopt;
  view.suite = static_cast<std::uint16_t>(group->ciphersuite());
  for (const auto& leaf : group->public_group.tree.tree.leaf_nodes) {
    // Slots in the ratchet tree can be blank, for instance after a member was removed.
    if (!leaf) continue;
    const auto& identity = leaf->payload.credential.serialized_credential_content;
    // A credential without a device id is entered as the user with an empty device, so it does not
    // stand in for that user's named devices, and a holder pair with a real device id is still
    // seen as lacking a leaf.
    view.leaf_pairs.insert({credential_user_id(identity), credential_device_id(identity).value_or(std::string())});
  }
  return view;
}

// The catch-up roster, or the reason this pass must not act on it: an answer that is not
// authorized, or a roster without the acting user, would read as "everyone else left".
asio::awaitable<core::CoreResult<std::optional<std::vector<std::string>>>> trusted_roster(std::shared_ptr<core::AppState> state,
                                                                         const std::string& conversation_id,
                                                                         const std::string& user_id) {
  // The result has three cases: an error when the read failed, an empty optional when the pass
  // should stand down, and otherwise the roster.
  auto catch_up_call = fetch_catch_up(state, conversation_id, false, false, true);
  auto answer = co_await std::move(catch_up_call);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (!answer->authorized) {
    core::diag_logf("[reconcile] standing down for {}: the catch-up answer is not authorized", conversation_id);
    co_return std::optional<std::vector<std::string>>{};
  }
  if (std::find(answer->roster.begin(), answer->roster.end(), user_id) == answer->roster.end()) {
    core::diag_logf("[reconcile] standing down for {}: the catch-up roster ({} member(s)) does not hold {}",
                    conversation_id, answer->roster.size(), user_id);
    co_return std::optional<std::vector<std::string>>{};
  }
  co_return std::optional<std::vector<std::string>>{std::move(answer->roster)};
}

// The ids are taken by reference, so the caller has to keep them alive until the awaited call
// ends, as reconcile_group does. The reads run one after another and the first failure ends the
// pass, so no half-filled view is acted on.
asio::awaitable<core::CoreResult<ServiceView>> read_service_view(std::shared_ptr<core::AppState> state,
                                                                 const std::string& conversation_id,
                                                                 std::vector<std::string> members,
                                                                 const std::string& user_id) {
  ServiceView view;
  view.members = std::move(members);
  view.member_user_ids.insert(view.members.begin(), view.members.end());
  std::vector<std::string> others;
  for (const auto& member : view.members) {
    if (member != user_id) others.push_back(member);
  }
  // The announcement goes out before the remaining reads and names everyone on the roster but the
  // acting user.
  auto telling = announce_group_change(state, GroupChange{.kind = GroupChangeKind::roster_read,
                                                           .conversation_id = conversation_id,
                                                           .user_id = user_id,
                                                           .other_members = std::move(others)});
  co_await std::move(telling);
  auto holders_call = core::key_package_holders(state, view.members, std::nullopt);
  auto holders = co_await std::move(holders_call);
  if (!holders) co_return std::unexpected(std::move(holders.error()));
  view.holder_order = std::move(*holders);
  // Built from holder_order, so it has to come after the move that fills it.
  view.holders.insert(view.holder_order.begin(), view.holder_order.end());
  auto devices_call = fetch_registered_devices(state, view.members);
  auto devices = co_await std::move(devices_call);
  if (!devices) co_return std::unexpected(std::move(devices.error()));
  view.registered_devices = std::move(*devices);
  auto identities_call = fetch_roster_identities(state, view.members);
  auto identities = co_await std::move(identities_call);
  if (!identities) co_return std::unexpected(std::move(identities.error()));
  // The service's identity rows go through pin_to_local_trust before they enter the view, and a
  // failure there ends the pass. The commit step thus receives only a directory that has passed
  // it.
  auto pin_call = pin_to_local_trust(state, identity_directory_from_rows(std::move(*identities)), user_id);
  auto pinned = co_await std::move(pin_call);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));
  view.directory = std::move(*pinned);
  co_return view;
}

// Claims a package for every holder without a leaf, in holder order; a device whose claim
// finds nothing or fails is left out of this commit, never the pass.
asio::awaitable<std::vector<ClaimedKeyPackage>> claim_packages(std::shared_ptr<core::AppState> state,
                                                               const std::string& conversation_id,
                                                               const ServiceView& service, const GroupView& group,
                                                               std::vector<DevicePair>& left_out) {
  std::vector<ClaimedKeyPackage> claimed;
  for (const auto& pair : service.holder_order) {
    if (group.leaf_pairs.contains(pair)) continue;
    // Asked for in the group's own suite, because MLS admits only a key package whose cipher suite
    // matches the group's.
    auto claim_call = core::ds_claim_key_package(state, pair.user_id, pair.device_id, group.suite);
    auto answer = co_await std::move(claim_call);
    if (!answer) {
      core::diag_logf("[mls] reconcile: {}: claiming a KeyPackage for {}:{} failed ({}) \u2014 skipping that device, "
                      "not the pass (#1571)",
                      conversation_id, pair.user_id, pair.device_id, answer.error().display());
      // Added to the caller's list, which ends up in the outcome as candidate_devices.
      left_out.push_back(pair);
    } else if (!*answer) {
      core::diag_logf("[mls] reconcile: no KeyPackage in suite 0x{:04x} for {}:{} \u2014 skipping (never downgrading); "
                      "a later sweep re-adds it once its pool refills, or it external-joins on its next catch-up "
                      "(#1412)",
                      group.suite, pair.user_id, pair.device_id);
      left_out.push_back(pair);
    } else {
      // The first star unwraps the call's result and the second the optional package; both were
      // checked above.
      claimed.push_back({pair.user_id, pair.device_id, std::move(**answer)});
    }
  }
  co_return claimed;
}

// Requires record.commit to be set, which reconcile_group checks before calling.
asio::awaitable<core::CoreResult<SubmitOutcome>> submit_membership(std::shared_ptr<core::AppState> state,
                                                                   const std::string& conversation_id,
                                                                   const std::string& user_id, std::int64_t generation,
                                                                   const ReconcileCommit& record) {
  auto [added_users, added_devices] = added_id_texts(record.added);
  CommitUpload upload{.conversation_id = conversation_id,
                      .generation = generation,
                      .based_on_epoch = static_cast<std::int64_t>(record.epoch_before),
                      .closes_epoch = std::nullopt,
                      .sender_id = user_id,
                      .commit = *record.commit,
                      .added_user_id = std::move(added_users),
                      .added_device_ids = std::move(added_devices),
                      .group_info = record.group_info,
                      .welcomes = {}};
  if (record.welcome) {
    // One Welcome serves every added device, so each gets a copy under its own address: adding two
    // devices of one user uploads two entries with the same bytes.
    for (const auto& pair : record.added) upload.welcomes.push_back({pair.user_id, pair.device_id, *record.welcome});
  }
  auto submit_call = submit_commit_data(state, StagedCommit{false, "reconcile", std::move(upload)});
  co_return co_await std::move(submit_call);
}

}  // namespace

// The values are given by position, so their order must follow the declaration of
// ReconcileOutcome.
ReconcileOutcome outcome_of(const ReconcileCommit& commit) {
  return ReconcileOutcome{commit.added,        commit.removed,     commit.candidate_devices, commit.refusals,
                          commit.epoch_before, commit.epoch_after, commit.own_leaf_flagged};
}

// Returns an outcome or ReconcileLostRace. Standing down is an empty outcome and not an error, so
// the retry loop stops on it.
core::asio::awaitable<core::CoreResult<ReconcilePass>> reconcile_group(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string user_id) {
  auto lock_call = with_group_lock(*state, conversation_id);
  auto locked = co_await std::move(lock_call);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  // Held from the first read to the submission's answer, never across the follow-ups.
  std::optional<GroupLockGuard> lock(std::move(*locked));

  auto roster_call = trusted_roster(state, conversation_id, user_id);
  auto roster = co_await std::move(roster_call);
  if (!roster) co_return std::unexpected(std::move(roster.error()));
  if (!*roster) co_return ReconcileOutcome{};
  auto service_call = read_service_view(state, conversation_id, std::move(**roster), user_id);
  auto service = co_await std::move(service_call);
  if (!service) co_return std::unexpected(std::move(service.error()));

  auto own_device = co_await state->ds().device_id.get();
  const ActingDevice acting{user_id, own_device.value_or(std::string())};
  // A snapshot that lacks the very device running this pass is incomplete, and other devices may
  // be absent from it as well. Acting on it could remove leaves that belong in the group, so the
  // pass stops before the group is read. The check is skipped when this device's id is unknown.
  if (!acting.device_id.empty() && !service->member_user_ids.empty() &&
      !service->registered_devices.contains(DevicePair{user_id, acting.device_id})) {
    core::diag_logf("[reconcile] refusing pass for {}: registered_devices snapshot ({} device(s)) omits this device "
                    "\u2014 not evicting a {}-member roster on it",
                    conversation_id, service->registered_devices.size(), service->member_user_ids.size());
    co_return ReconcileOutcome{};
  }

  core::DatabaseSlot& slot = *state->db();
  std::optional<GroupView> group;
  {
    // The turn ends with this block, since the claims that follow wait on the service. The group
    // lock is still held.
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return ReconcileOutcome{};
    group = read_group_view(*slot.connection, conversation_id);
  }
  if (!group) co_return ReconcileOutcome{};

  std::vector<DevicePair> left_out =
      candidate_devices(service->registered_devices, group->leaf_pairs, service->holders, service->member_user_ids);
  for (const auto& pair : left_out) {
    core::diag_logf("[mls] reconcile: {}: roster device {}:{} has no leaf and no KeyPackage to add it with \u2014 "
                    "left out of this commit (#1571); it is added once it publishes one, or joins itself on its "
                    "next catch-up",
                    conversation_id, pair.user_id, pair.device_id);
  }
  // Devices whose claim yields nothing are appended to left_out, so the list then covers those
  // without a package and those whose claim failed.
  auto claim_call = claim_packages(state, conversation_id, *service, *group, left_out);
  std::vector<ClaimedKeyPackage> claimed = co_await std::move(claim_call);

  // A commit an earlier pass left staged is merged only when the log holds it.
  auto settle_call = settle_staged_commit(state, conversation_id, "reconcile");
  // Has to come before key_package_step, so a new commit is not staged while an older one is still
  // undecided. If it cannot be settled the pass ends with the error.
  if (auto settled = co_await std::move(settle_call); !settled) co_return std::unexpected(std::move(settled.error()));

  std::optional<ReconcileCommit> record;
  {
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return ReconcileOutcome{};
    auto staged = key_package_step(*slot.connection, state->ds().signers, conversation_id, group->generation, claimed,
                                   service->member_user_ids, acting, service->registered_devices, service->directory);
    if (!staged) co_return std::unexpected(std::move(staged.error()));
    // The staged result is moved out so that the database turn can end before the submission goes
    // to the service.
    record = std::move(*staged);
  }
  // Nothing needed a commit, yet the devices that could not be added are still reported.
  if (!record) {
    ReconcileOutcome outcome;
    outcome.candidate_devices = std::move(left_out);
    co_return outcome;
  }
  record->candidate_devices = std::move(left_out);
  // A record can come without a commit; it skips the submission and goes on to the epoch check
  // below.
  if (record->commit) {
    auto submit_call = submit_membership(state, conversation_id, user_id, group->generation, *record);
    auto submitted = co_await std::move(submit_call);
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    if (*submitted == SubmitOutcome::lost_race) {
      // Released first, so converging runs without this pass holding the group lock. The record is
      // then dropped, because it was built on an epoch that another commit has closed.
      lock.reset();
      auto converge_call = converge_after_lost_race(state, conversation_id, user_id, "reconcile");
      co_await std::move(converge_call);
      co_return ReconcileLostRace{};
    }
  }
  lock.reset();
  // Announced only when the epoch moved: 7 to 8 is told, 7 to 7 is not. A commit that added and
  // removed nobody reports the new epoch but no member change.
  if (record->epoch_before < record->epoch_after) {
    auto telling = announce_group_change(state, GroupChange{.kind = GroupChangeKind::epoch_advanced,
                                                             .conversation_id = conversation_id,
                                                             .author = EpochAuthor::own_commit});
    co_await std::move(telling);
    if (!record->added.empty() || !record->removed.empty()) {
      auto changed = announce_group_change(state, GroupChange{.kind = GroupChangeKind::members_changed,
                                                               .conversation_id = conversation_id,
                                                               .user_id = user_id,
                                                               .epoch_before = record->epoch_before,
                                                               .epoch_after = record->epoch_after,
                                                               .added = record->added,
                                                               .removed = record->removed});
      co_await std::move(changed);
    }
  }
  co_return outcome_of(*record);
}

// Only a lost race leads to another pass; an error or any outcome, an empty one included, returns
// at once.
core::asio::awaitable<core::CoreResult<ReconcileOutcome>> reconcile_with_retry(std::shared_ptr<core::AppState> state,
                                                                               std::string conversation_id,
                                                                               std::string user_id) {
  // Waits for a catch-up pass already under way before starting its own work.
  if (auto pass = current_catch_up_pass(*state)) co_await pass->wait();
  // A group whose creation an earlier run left unfinished has no MLS group to reconcile yet.
  auto settle_call = settle_unfinished_creation(state, conversation_id);
  // A failure here is only logged and the passes still run; a group that cannot be loaded then
  // ends them with an empty outcome.
  if (auto settled = co_await std::move(settle_call); !settled) {
    core::diag_logf("[mls] reconcile: {}: the interrupted creation stays for later: {}", conversation_id,
                    settled.error().display());
  }
  for (int n = 1; n <= kReconcilePasses; ++n) {
    // Every pass reads the service and the group afresh, so nothing from the losing attempt is
    // carried over.
    auto pass_call = reconcile_group(state, conversation_id, user_id);
    auto result = co_await std::move(pass_call);
    if (!result) co_return std::unexpected(std::move(result.error()));
    if (auto* outcome = std::get_if<ReconcileOutcome>(&*result)) co_return std::move(*outcome);
    core::diag_logf("[mls] reconcile: {}: pass {}/{} lost the epoch race{}", conversation_id, n, kReconcilePasses,
                    n < kReconcilePasses ? " \u2014 retrying on the converged epoch"
                                         : " \u2014 giving up this time; the next reconcile or backstop retries");
  }
  // Reached when every pass lost its race. The caller sees an empty outcome and no error, the same
  // value as for a pass that stood down.
  co_return ReconcileOutcome{};
}

}  // namespace venlox::engine::mls
