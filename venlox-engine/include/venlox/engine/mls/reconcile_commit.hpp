#pragma once
// Changing a group's membership to follow the delivery service: which leaves go (users no
// longer members, devices no longer registered, a second leaf claiming one credential,
// leaves whose certification is refuted), which devices come in from the key packages that
// were claimed and accepted for them, and the staged commit that does it. Nothing is sent
// here; the caller submits the commit and merges or clears it.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grovekit/group.hpp"
#include "grovekit/key_package.hpp"
#include "grovekit/signature.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/mls/leaf_cert.hpp"
#include "venlox/engine/mls/tree_members.hpp"

namespace venlox::engine::mls {

// A key package claimed for (user, device). Before the checks it is only bytes; after them
// it is the validated package.
struct ClaimedKeyPackage {
  std::string user_id;
  std::string device_id;
  grovekit::Bytes key_package;
};
struct AcceptedKeyPackage {
  std::string user_id;
  std::string device_id;
  grovekit::KeyPackage key_package;
};

struct KeyPackageRefusal {
  std::string user_id;
  std::string device_id;
  std::string reason;
  friend bool operator==(const KeyPackageRefusal&, const KeyPackageRefusal&) = default;
};

// What a staged membership commit yields.
struct ReconcileCommit {
  std::vector<DevicePair> added;               // in the order of their key packages
  std::vector<DevicePair> removed;             // in removal order
  std::vector<DevicePair> candidate_devices;   // filled by the reconcile
  std::vector<KeyPackageRefusal> refusals;     // filled by the key-package checks
  std::uint64_t epoch_before = 0;
  std::uint64_t epoch_after = 0;
  bool own_leaf_flagged = false;               // the own leaf was to go and was kept
  std::optional<grovekit::Bytes> commit;
  std::optional<grovekit::Bytes> welcome;
  std::optional<grovekit::Bytes> group_info;
};

// The identity of the acting device.
struct ActingDevice {
  std::string user_id;
  std::string device_id;  // empty when the state holds none
};

// Decides the removals and additions, logs them and stages the commit (removes first, then
// adds) as the group's pending commit, together with its bytes (see staged_commit_record).
// No change: no commit and nothing staged. Errors: "reconcile load_psks: ..", "reconcile
// build: ..", "reconcile stage: ..", "reconcile commit serialize: ..", "reconcile welcome
// serialize: ..", "reconcile group_info serialize: ..".
core::CoreResult<ReconcileCommit> stage_reconcile_commit(core::db::Connection& db, grovekit::MlsGroup& group,
                                                         const grovekit::Signer& signer,
                                                         const UserIdSet& member_user_ids,
                                                         const std::vector<AcceptedKeyPackage>& claimed_key_packages,
                                                         const ActingDevice& acting,
                                                         const PairSet& registered_devices,
                                                         const IdentityDirectory& identity_directory);

// The devices that need a leaf: pairs of `consider` whose user is a member, that have no
// leaf and are not excluded (an empty exclusion set excludes nothing); sorted by user id,
// then device id, as bytes.
std::vector<DevicePair> candidate_devices(const PairSet& consider, const PairSet& with_leaf, const PairSet& exclude,
                                          const UserIdSet& member_user_ids);

// The added ids as a submission carries them: the distinct user ids in order of first
// appearance joined with ",", and all device ids in order joined with ","; both none for an
// empty list.
std::pair<std::optional<std::string>, std::optional<std::string>> added_id_texts(const std::vector<DevicePair>& added);

}  // namespace venlox::engine::mls
