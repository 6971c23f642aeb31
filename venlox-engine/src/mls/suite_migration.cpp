/*
 * Moves a conversation whose group is on an older ciphersuite into a new group of the next
 * generation. migrate_to_current_suite checks cheaply, catches the group up and hands over to
 * migrate_caught_up, which takes the group lock and runs migrate_locked. That gathers roster,
 * devices, identities and key packages, and open_successor then builds, submits and adopts the new
 * group or discards it. Through the whole chain false means that no move was made and an error
 * means that a step failed. The old generation stays the recorded one until the successor's commit
 * has been accepted.
 */
#include "venlox/engine/mls/suite_migration.hpp"

#include <fmt/core.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/conversation_catch_up.hpp"
#include "venlox/core/ds/confirmed_heads.hpp"
#include "venlox/core/ds/key_package_calls.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/ds_state.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/group_sweep.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/group_changes.hpp"
#include "venlox/engine/mls/staged_commit_submission.hpp"
#include "venlox/engine/mls/group_creation.hpp"

namespace venlox::engine::mls {

namespace {

namespace asio = boost::asio;

// Where the conversation's group stands when it still needs the move.
struct OutdatedGroup {
  std::int64_t generation = 0;
  std::uint64_t epoch = 0;
};

// The group of the stored generation when it exists, loads and is not on the current suite;
// with `expected` the stored generation must still be that one.
asio::awaitable<std::optional<OutdatedGroup>> outdated_group(core::AppState& state, const std::string& conversation_id,
                                                             std::optional<std::int64_t> expected) {
  // Takes the database slot only for this look, so the answer can be out of date as soon as it
  // returns. That is why migrate_locked asks again under the group lock.
  auto& slot = *state.db();
  auto guard = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::nullopt;
  const std::int64_t generation = load_mls_generation(*slot.connection, conversation_id);
  // With expected 3 and a stored generation of 4, the conversation has already moved on, and there
  // is nothing left for this call to do.
  if (expected && generation != *expected) co_return std::nullopt;
  auto loaded = load_mls_group(*slot.connection, conversation_id, generation);
  const auto* group = std::get_if<grovekit::MlsGroup>(&loaded);
  // A group that is missing or does not load counts as not outdated, so no move is started from a
  // state that cannot be read.
  if (!group || static_cast<std::uint16_t>(group->ciphersuite()) == kCurrentSuite) co_return std::nullopt;
  co_return OutdatedGroup{generation, group->epoch()};
}

std::string no_package_line(const std::string& conversation_id, const DevicePair& device) {
  return fmt::format(
      "[mls] migrate: {} \u2014 no current-suite KeyPackage for {}:{}; aborting so nobody is left behind on the old "
      "lineage",
      conversation_id, device.user_id, device.device_id);
}

// Every device of the claim list holds a current-suite package before any is claimed, so
// a device without one costs nobody a package. A device whose last package went between
// the two reads still aborts the move, with the claims before it spent.
asio::awaitable<core::CoreResult<std::optional<std::vector<ClaimedKeyPackage>>>> claim_current_suite_packages(
    std::shared_ptr<core::AppState> state, const std::string& conversation_id, std::vector<std::string> roster_users,
    const std::vector<DevicePair>& claim_list) {
  using Answer = std::optional<std::vector<ClaimedKeyPackage>>;
  // This read claims nothing; it only shows which devices have a package for the suite.
  auto holders_call = core::key_package_holders(state, std::move(roster_users), kCurrentSuite);
  auto holders = co_await std::move(holders_call);
  if (!holders) co_return std::unexpected(std::move(holders.error()));
  if (auto missing = first_without_key_package(claim_list, *holders)) {
    core::diag_log(no_package_line(conversation_id, *missing));
    // An empty Answer is a successful result that says the move cannot happen now; callers turn it
    // into false and not into an error.
    co_return Answer{};
  }
  std::vector<ClaimedKeyPackage> claimed;
  claimed.reserve(claim_list.size());
  for (const auto& device : claim_list) {
    auto claim_call = core::ds_claim_key_package(state, device.user_id, device.device_id, kCurrentSuite);
    auto package = co_await std::move(claim_call);
    if (!package) co_return std::unexpected(std::move(package.error()));
    // The outer result tells whether the call worked, the inner optional whether the device had a
    // package left.
    if (!*package) {
      core::diag_log(no_package_line(conversation_id, device));
      co_return Answer{};
    }
    // Claims are made one after another, so the packages stand in the order of claim_list.
    claimed.push_back(ClaimedKeyPackage{device.user_id, device.device_id, std::move(**package)});
  }
  co_return Answer{std::move(claimed)};
}

// What the move has gathered once every device's package is claimed.
struct SuccessorPlan {
  std::string conversation_id;
  std::string user_id;
  std::string device_id;
  // The generation being left, as it stood at the check under the group lock.
  OutdatedGroup old;
  // The remote head of the old generation, equal to its local epoch when the plan is made.
  std::int64_t head = 0;
  std::vector<ClaimedKeyPackage> packages;
  // Distinct users of the roster, while registered below holds the devices.
  UserIdSet members;
  PairSet registered;
  IdentityDirectory identities;
};

// The successor's opening commit closes the old generation at the head it was drained to.
CommitUpload successor_upload(const SuccessorPlan& plan, std::int64_t successor, GroupCreationCommit built) {
  // The recipient lists are taken from the Welcomes before the same Welcomes are moved into the
  // upload.
  auto [users, devices] = welcome_recipient_lists(built.welcomes);
  // Epoch numbers of two generations meet here: with generation 3 drained to epoch 12, the upload
  // names generation 4, based on epoch 0, and closes_epoch 12.
  return CommitUpload{.conversation_id = plan.conversation_id,
                      .generation = successor,
                      .based_on_epoch = 0,
                      .closes_epoch = plan.head,
                      .sender_id = plan.user_id,
                      .commit = std::move(built.commit),
                      .added_user_id = std::move(users),
                      .added_device_ids = std::move(devices),
                      .group_info = std::move(built.group_info),
                      .welcomes = std::move(built.welcomes)};
}

// The successor becomes the generation this device reads and writes, its opening commit
// counts as this device's first rotation there, and the old lineage's state goes.
asio::awaitable<void> adopt_successor(std::shared_ptr<core::AppState> state, const SuccessorPlan& plan,
                                      std::int64_t successor) {
  {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    if (slot.connection) {
      // The successor is recorded before the old group is forgotten, so the stored generation does
      // not point at a group that is already gone.
      record_mls_generation(*slot.connection, plan.conversation_id, successor);
      record_self_update(*slot.connection, plan.conversation_id, 1);
    }
  }
  auto forget_call = forget_group(*state, plan.conversation_id, plan.old.generation);
  (void)co_await std::move(forget_call);
  core::diag_logf("[mls] migrate: {} moved to the current suite \u2014 generation {} (head {}) closed, generation {} open "
                  "at epoch 1",
                  plan.conversation_id, plan.old.generation, plan.head, successor);
}

// Builds the successor, submits its opening commit and adopts it; a successor that is not
// adopted is discarded whatever went wrong.
asio::awaitable<core::CoreResult<bool>> open_successor(std::shared_ptr<core::AppState> state, SuccessorPlan plan) {
  // Generations go up by one per move. migrate_caught_up counts on the same step when it touches
  // the log of generation + 1.
  const std::int64_t successor = plan.old.generation + 1;
  // Declared outside the block so that the result outlives the database turn. The starting value
  // is replaced by the build, or the function returns before reading it.
  core::CoreResult<std::optional<GroupCreationCommit>> built = std::optional<GroupCreationCommit>();
  {
    auto& slot = *state->db();
    auto guard = co_await slot.mutex.lock();
    // Nothing has been created yet at this point, so there is no successor to discard.
    if (!slot.connection) co_return false;
    built = create_group_with_members(*slot.connection, state->ds().signers, plan.conversation_id, successor,
                                      ActingDevice{plan.user_id, plan.device_id}, plan.packages, plan.members,
                                      plan.registered, plan.identities);
  }
  // An error and an empty build both go through the discard first; only then are they told apart
  // for the caller.
  if (!built || !*built) {
    auto discard_call = discard_migration_successor(state, plan.conversation_id, successor);
    co_await std::move(discard_call);
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return false;
  }
  // The plan is only read for the upload, as adopting or discarding still needs it afterwards.
  StagedCommit staged{.migration = true, .label = "migrate", .upload = successor_upload(plan, successor, std::move(**built))};
  auto submit_call = submit_commit_data(state, std::move(staged));
  auto submitted = co_await std::move(submit_call);
  // submit_commit_data merges the successor's commit itself before it reports won, so what remains
  // for that case is the adoption.
  if (!submitted || *submitted == SubmitOutcome::lost_race) {
    if (submitted) {
      core::diag_logf("[mls] migrate: {} lost the generation-{} race \u2014 discarding the successor and staying on {}",
                      plan.conversation_id, successor, plan.old.generation);
    }
    // Only the successor's generation is dropped. The recorded generation was not changed, so the
    // device goes on with the old group.
    auto discard_call = discard_migration_successor(state, plan.conversation_id, successor);
    co_await std::move(discard_call);
    if (!submitted) co_return std::unexpected(std::move(submitted.error()));
    co_return false;
  }
  auto adopt_call = adopt_successor(state, plan, successor);
  co_await std::move(adopt_call);
  // Announced after the adoption, so the new generation is already recorded when the change is
  // told.
  auto telling = announce_group_change(state, GroupChange{.kind = GroupChangeKind::epoch_advanced,
                                                         .conversation_id = plan.conversation_id,
                                                         .author = EpochAuthor::own_commit});
  co_await std::move(telling);
  co_return true;
}

// After the group lock is released: asks for the successor's log so the service knows this
// device reads it; the answer does not matter.
asio::awaitable<void> touch_successor_log(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                          std::string user_id, std::int64_t successor) {
  auto device_id = co_await state->ds().device_id.get();
  // The opening commit takes the new group from epoch 0 to 1, so the log is asked for from 1 on.
  auto fetch_call = core::ds_fetch_commits_since(state, core::CommitsSinceRequest{.conversation_id = std::move(conversation_id),
                                                                                  .generation = successor,
                                                                                  .since = 1,
                                                                                  .user_id = std::move(user_id),
                                                                                  .device_id = std::move(device_id)});
  (void)co_await std::move(fetch_call);
}

// Steps under the conversation's group lock: re-check, drained check, roster, snapshot,
// identities, claims, then the successor.
asio::awaitable<core::CoreResult<bool>> migrate_locked(std::shared_ptr<core::AppState> state,
                                                       const std::string& conversation_id, const std::string& user_id,
                                                       std::int64_t generation) {
  // The quick check ran before the catch-up and without the lock, and either a commit or another
  // move may have come in since. From here on the generation is known to be the one the caller
  // saw.
  auto recheck_call = outdated_group(*state, conversation_id, generation);
  const std::optional<OutdatedGroup> local = co_await std::move(recheck_call);
  if (!local) co_return false;

  auto head_call = fetch_conversation_state(state, conversation_state_query(conversation_id, generation));
  auto ds_view = co_await std::move(head_call);
  if (!ds_view) co_return std::unexpected(std::move(ds_view.error()));
  const std::int64_t head = ds_view->head;
  // Only a fully drained group may be closed: at local epoch 12 and head 13 one commit is still to
  // be applied, and the move waits for a later call. The cast brings the unsigned epoch to the
  // head's signed type.
  if (head != static_cast<std::int64_t>(local->epoch)) {
    core::diag_logf("[mls] migrate: {} is at epoch {} but generation {} heads at {} \u2014 deferring until drained",
                    conversation_id, local->epoch, generation, head);
    co_return false;
  }

  auto device_call = state->ds().device_id.get();
  const std::string device_id = (co_await std::move(device_call)).value_or(std::string());

  auto roster_call = fetch_catch_up(state, conversation_id, false, false, true);
  auto roster_view = co_await std::move(roster_call);
  if (!roster_view) co_return std::unexpected(std::move(roster_view.error()));
  // The successor takes in exactly the roster's devices: an answer that is not authorized,
  // or a roster without this user, would open a successor that leaves the other members
  // behind on the old lineage.
  const auto& roster = roster_view->roster;
  if (!roster_view->authorized || std::find(roster.begin(), roster.end(), user_id) == roster.end()) {
    core::diag_logf("[mls] migrate: standing down for {}: the catch-up answer is not authorized or its roster ({} "
                    "member(s)) does not hold {}",
                    conversation_id, roster.size(), user_id);
    co_return false;
  }
  // Removes repeated users and keeps the first place of each: a, b, a becomes a, b. The device,
  // identity and package reads below all use this list.
  std::vector<std::string> roster_users;
  for (auto& user : roster_view->roster) {
    if (std::find(roster_users.begin(), roster_users.end(), user) == roster_users.end()) roster_users.push_back(user);
  }

  auto snapshot_call = fetch_registered_devices(state, roster_users);
  auto snapshot = co_await std::move(snapshot_call);
  if (!snapshot) co_return std::unexpected(std::move(snapshot.error()));

  auto identities_call = load_identity_directory(state, user_id, roster_users);
  auto identities = co_await std::move(identities_call);
  if (!identities) co_return std::unexpected(std::move(identities.error()));

  // Checked before any package is claimed, so a refusal here spends none.
  if (snapshot_omits_this_device(*snapshot, roster_users.empty(), user_id, device_id)) {
    core::diag_logf(
        "[mls] migrate: refusing {}: registered_devices snapshot ({} device(s)) omits this device \u2014 deferring "
        "rather than migrating a subset",
        conversation_id, snapshot->size());
    co_return false;
  }

  // This device is left out because it creates the group and needs no package of its own.
  const std::vector<DevicePair> claim_list = other_registered_devices(*snapshot, user_id, device_id);
  auto claim_call = claim_current_suite_packages(state, conversation_id, roster_users, claim_list);
  auto claimed = co_await std::move(claim_call);
  if (!claimed) co_return std::unexpected(std::move(claimed.error()));
  // A device without a package ends the move here, before anything has been built.
  if (!*claimed) co_return false;

  // The snapshot, identities and packages are moved into the plan, so they must not be read after
  // this.
  auto open_call = open_successor(state, SuccessorPlan{.conversation_id = conversation_id,
                                                       .user_id = user_id,
                                                       .device_id = device_id,
                                                       .old = *local,
                                                       .head = head,
                                                       .packages = std::move(**claimed),
                                                       .members = UserIdSet(roster_users.begin(), roster_users.end()),
                                                       .registered = std::move(*snapshot),
                                                       .identities = std::move(*identities)});
  co_return co_await std::move(open_call);
}

}  // namespace

// Goes by the order of claim_list and stops at the first gap: with a:1 and b:2 to claim and only
// a:1 among the holders, it gives b:2. An empty claim_list gives nullopt.
std::optional<DevicePair> first_without_key_package(const std::vector<DevicePair>& claim_list,
                                                    const std::vector<DevicePair>& holders) {
  for (const auto& device : claim_list) {
    if (!pair_list_contains(holders, device)) return device;
  }
  return std::nullopt;
}

// With an empty roster or no device id there is nothing to compare, and the answer is false.
// Otherwise the snapshot has to hold exactly this pair of user and device.
bool snapshot_omits_this_device(const PairSet& snapshot, bool roster_empty, const std::string& user_id,
                                const std::string& device_id) {
  if (roster_empty || device_id.empty()) return false;
  return !snapshot.contains(DevicePair{user_id, device_id});
}

asio::awaitable<core::CoreResult<bool>> migrate_to_current_suite(std::shared_ptr<core::AppState> state,
                                                                 std::string conversation_id, std::string user_id,
                                                                 CatchUpMarker marker) {
  // Any generation is accepted here. A group already on the current suite leaves at this point,
  // without the wait and the catch-up below.
  auto quick_call = outdated_group(*state, conversation_id, std::nullopt);
  const std::optional<OutdatedGroup> outdated = co_await std::move(quick_call);
  if (!outdated) co_return false;

  // A pass that is already running is waited for before this call starts its own catch-up.
  if (auto pass = current_catch_up_pass(*state, marker)) co_await pass->wait();

  // migrate_locked goes on only when the local epoch equals the remote head, and this is the step
  // meant to bring it there.
  auto catch_up_call = catch_up_mls_group(state, conversation_id, user_id);
  auto caught_up = co_await std::move(catch_up_call);
  if (!caught_up) co_return std::unexpected(std::move(caught_up.error()));

  // Passes the generation seen by the first check; if the catch-up changed it, the check under the
  // lock stops the move.
  auto move_call = migrate_caught_up(state, std::move(conversation_id), std::move(user_id), outdated->generation);
  co_return co_await std::move(move_call);
}

// Expects a group that has already been caught up; one that lags behind gives false. The strings
// are held in this frame, and migrate_locked refers to them until it has been awaited.
asio::awaitable<core::CoreResult<bool>> migrate_caught_up(std::shared_ptr<core::AppState> state,
                                                          std::string conversation_id, std::string user_id,
                                                          std::int64_t generation) {
  auto lock_call = with_group_lock(*state, conversation_id);
  auto lock = co_await std::move(lock_call);
  if (!lock) co_return std::unexpected(std::move(lock.error()));
  // Kept in an optional so that reset can release the lock before the function ends.
  std::optional<GroupLockGuard> held(std::move(*lock));
  auto locked_call = migrate_locked(state, conversation_id, user_id, generation);
  auto moved = co_await std::move(locked_call);
  // Released before the remote call below, which changes no group state and need not keep others
  // waiting.
  held.reset();
  if (moved && *moved) {
    auto touch_call = touch_successor_log(state, conversation_id, user_id, generation + 1);
    co_await std::move(touch_call);
  }
  // The result of the move is returned unchanged, whatever became of the touch.
  co_return moved;
}

// Forgets the given generation of the group and only logs a failure, so open_successor can still
// return the error or false that led here. Callers must pass the successor's generation, as
// passing the old one would drop the group still in use.
asio::awaitable<void> discard_migration_successor(std::shared_ptr<core::AppState> state, std::string conversation_id,
                                                  std::int64_t generation) {
  auto forget_call = forget_group(*state, conversation_id, generation);
  auto forgotten = co_await std::move(forget_call);
  if (!forgotten) {
    core::diag_logf("[mls] migrate: discarding successor {} for {}: {}", generation, conversation_id,
                    forgotten.error().display());
  }
}

}  // namespace venlox::engine::mls
