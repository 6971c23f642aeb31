#pragma once
// The group reconcile: one pass that brings a conversation's MLS group into line with what
// the delivery service says about it (its roster, the members' registered devices and the
// key packages they hold), claims packages for the devices without a leaf, stages the
// membership commit, submits it, and after an accepted commit runs the follow-ups and
// announces "roster_changed" to the conversation's room.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/mls/reconcile_commit.hpp"

namespace venlox::engine::mls {

inline constexpr int kReconcilePasses = 3;

// What a pass that did not fail changed; an empty outcome has empty lists and both epochs 0.
struct ReconcileOutcome {
  std::vector<DevicePair> added;
  std::vector<DevicePair> removed;
  std::vector<DevicePair> candidate_devices;
  std::vector<KeyPackageRefusal> refusals;
  std::uint64_t epoch_before = 0;
  std::uint64_t epoch_after = 0;
  bool own_leaf_flagged = false;
};
ReconcileOutcome outcome_of(const ReconcileCommit& commit);

// Another device's commit closed the epoch first; the local group converged on it.
struct ReconcileLostRace {};
using ReconcilePass = std::variant<ReconcileOutcome, ReconcileLostRace>;

// One pass under the conversation's group lock (held until the submission answered).
core::asio::awaitable<core::CoreResult<ReconcilePass>> reconcile_group(std::shared_ptr<core::AppState> state,
                                                                       std::string conversation_id,
                                                                       std::string user_id);

// Waits for the catch-up pass in flight, then runs up to three passes, repeating only after
// a lost epoch race; after three lost races an empty outcome.
core::asio::awaitable<core::CoreResult<ReconcileOutcome>> reconcile_with_retry(std::shared_ptr<core::AppState> state,
                                                                               std::string conversation_id,
                                                                               std::string user_id);

// The key-package step: loads the group of (conversation, generation) with its signer, vets
// each claimed package (decoding, validity, suite, credential user and device, a Certified
// leaf) and stages the commit with the accepted ones. None when no group is stored. A
// pending commit must have been settled by the caller; one still found is dropped. The
// caller holds the group lock and the database slot.
core::CoreResult<std::optional<ReconcileCommit>> key_package_step(
    core::db::Connection& db, core::SignerCache& signers, std::string_view conversation_id, std::int64_t generation,
    const std::vector<ClaimedKeyPackage>& claimed_key_packages, const UserIdSet& member_user_ids,
    const ActingDevice& acting, const PairSet& registered_devices, const IdentityDirectory& identity_directory);

}  // namespace venlox::engine::mls
