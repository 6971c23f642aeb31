/*
 * Compares the leaves of an MLS group's tree with the devices it should hold and stages a single
 * commit that closes the gap. Leaves are read once into records, split into kept credentials and
 * evictions, and turned into remove and add proposals, which are then built, staged and
 * serialized. The commit is still unmerged on return, so the group stays at its old epoch until
 * something else settles it. Two small helpers choose devices that could be added and format added
 * ids as text.
 */
#include "venlox/engine/mls/reconcile_commit.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>
#include <fmt/format.h>

#include "grovekit/commit.hpp"
#include "grovekit/framing.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"
#include "engine_common.hpp"

namespace venlox::engine::mls {

namespace {

// One occupied leaf as read from the tree. A reason in `refuted` marks the leaf for eviction
// whatever its membership or registration says.
struct LeafRecord {
  DevicePair pair;
  grovekit::LeafNodeIndex index = 0;
  std::optional<std::string> refuted;
};

// The index drives the remove proposal; the pair only serves logs and the result list. A pair
// alone could not name the leaf, because several leaves may claim one credential.
struct Removal {
  DevicePair pair;
  grovekit::LeafNodeIndex index = 0;
};

// Records come out in ascending leaf order, which the duplicate handling in stage_reconcile_commit
// relies on when it keeps the first leaf of a credential.
std::vector<LeafRecord> leaf_records(const grovekit::MlsGroup& group, const IdentityDirectory& directory) {
  const auto scheme = static_cast<std::uint16_t>(grovekit::signature_scheme(group.ciphersuite()));
  const auto& leaves = group.public_group.tree.tree.leaf_nodes;
  std::vector<LeafRecord> out;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    // Blank leaves are skipped but still counted by `i`, so a tree of [A, blank, C] gives records
    // with indices 0 and 2, matching the tree.
    if (!leaves[i]) continue;
    const auto& identity = leaves[i]->payload.credential.serialized_credential_content;
    // A credential without a device id is kept with an empty one, so the leaf still takes part in
    // the comparison instead of vanishing from it.
    LeafRecord record{{credential_user_id(identity), credential_device_id(identity).value_or(std::string())},
                      static_cast<grovekit::LeafNodeIndex>(i),
                      std::nullopt};
    // The own leaf is not checked against the directory, so it can never be marked refuted.
    if (record.index != group.own_leaf_index) {
      LeafVerdict verdict = verify_leaf_device(directory, record.pair.user_id, record.pair.device_id,
                                               leaves[i]->payload.signature_key, scheme, true);
      // Only a definite refutation counts. Any other verdict leaves the record unmarked, so an
      // inconclusive lookup does not evict a device.
      if (verdict.kind == LeafVerdict::Kind::refuted) record.refuted = std::move(verdict.reason);
    }
    out.push_back(std::move(record));
  }
  return out;
}

std::string pair_list_text(const std::vector<DevicePair>& pairs) {
  std::vector<std::string> items;
  items.reserve(pairs.size());
  for (const auto& pair : pairs) items.push_back(pair.user_id + ":" + pair.device_id);
  return fmt::format("{}", fmt::join(items, ", "));
}

}  // namespace

// The wanted set is the registered devices with a claimed key package, plus those leaves whose
// user is a member and whose device is registered. Wanted devices without a kept leaf are added;
// kept leaves outside the set are removed together with the evictions. Success without a commit
// means there was nothing to change.
core::CoreResult<ReconcileCommit> stage_reconcile_commit(core::db::Connection& db, grovekit::MlsGroup& group,
                                                         const grovekit::Signer& signer,
                                                         const UserIdSet& member_user_ids,
                                                         const std::vector<AcceptedKeyPackage>& claimed_key_packages,
                                                         const ActingDevice& acting,
                                                         const PairSet& registered_devices,
                                                         const IdentityDirectory& identity_directory) {
  const std::vector<LeafRecord> records = leaf_records(group, identity_directory);
  const grovekit::LeafNodeIndex own_index = group.own_leaf_index;
  // A mismatch here is only logged and does not stop the commit. An empty acting device id turns
  // the comparison off.
  if (!acting.device_id.empty()) {
    for (const auto& record : records) {
      if (record.index != own_index) continue;
      if (record.pair.user_id != acting.user_id || record.pair.device_id != acting.device_id) {
        core::diag_logf("[mls] reconcile: our own leaf {} carries {}:{} but we are acting as {}:{}", own_index,
                        record.pair.user_id, record.pair.device_id, acting.user_id, acting.device_id);
      }
    }
  }

  // The credential map keeps the first leaf of each credential (the own leaf wins), in the
  // order credentials first appear.
  std::vector<std::pair<DevicePair, grovekit::LeafNodeIndex>> credential_map;
  // Maps a credential to its position in credential_map, so the kept index can be replaced in
  // place without disturbing the order.
  std::unordered_map<DevicePair, std::size_t, DevicePairHash> credential_slot;
  std::vector<std::pair<Removal, std::string>> evictions;
  for (const auto& record : records) {
    // A refuted leaf never enters the credential map, so its device counts as having no leaf. If a
    // key package was claimed for it and it is registered, the same commit evicts the old leaf and
    // adds the device again.
    if (record.refuted) {
      evictions.push_back({{record.pair, record.index}, *record.refuted});
      continue;
    }
    auto found = credential_slot.find(record.pair);
    if (found == credential_slot.end()) {
      credential_slot.emplace(record.pair, credential_map.size());
      credential_map.emplace_back(record.pair, record.index);
      continue;
    }
    auto& kept = credential_map[found->second].second;
    // The own leaf displaces one kept earlier. With one credential at leaves 2, 5 and 7 and own
    // leaf 5, leaf 2 is kept first, then evicted when 5 arrives, and 7 is evicted in favour of 5.
    if (record.index == own_index) {
      evictions.push_back({{record.pair, kept}, fmt::format("a second leaf claiming one credential; keeping {}", own_index)});
      kept = own_index;
    } else {
      evictions.push_back(
          {{record.pair, record.index}, fmt::format("a second leaf claiming one credential; keeping {}", kept)});
    }
  }
  // Displacing a kept leaf can add a lower index after a higher one: if leaf 3 is refuted and own
  // leaf 5 then displaces leaf 2, the list reads 3, 2. Sorting restores tree order.
  std::sort(evictions.begin(), evictions.end(),
            [](const auto& a, const auto& b) { return a.first.index < b.first.index; });

  // A claimed package makes a registered device wanted by itself, while an existing leaf also
  // needs its user among the members.
  PairSet desired;
  for (const auto& claimed : claimed_key_packages) {
    DevicePair pair{claimed.user_id, claimed.device_id};
    if (registered_devices.contains(pair)) desired.insert(std::move(pair));
  }
  for (const auto& [pair, index] : credential_map) {
    if (member_user_ids.contains(pair.user_id) && registered_devices.contains(pair)) desired.insert(pair);
  }
  PairSet to_add;
  for (const auto& pair : desired) {
    // A device that already has a kept leaf is not added again, even when a key package was
    // claimed for it.
    if (!credential_slot.contains(pair)) to_add.insert(pair);
  }

  std::vector<Removal> removals;
  // The own leaf can land in this list too, when its user is no longer a member or its device is
  // not registered; it is taken out again below.
  for (const auto& [pair, index] : credential_map) {
    if (!desired.contains(pair)) removals.push_back({pair, index});
  }
  for (const auto& [removal, reason] : evictions) {
    core::diag_logf("[mls] reconcile: evicting leaf {} for {}:{} \u2014 {}", removal.index, removal.pair.user_id,
                    removal.pair.device_id, reason);
    removals.push_back(removal);
  }
  ReconcileCommit result;
  result.epoch_before = group.epoch();
  result.epoch_after = group.epoch();
  const auto before = removals.size();
  // An MLS member cannot remove its own leaf in a commit it sends. The own leaf is therefore
  // dropped from the removals, and the caller learns of it through own_leaf_flagged.
  std::erase_if(removals, [&](const Removal& r) { return r.index == own_index; });
  result.own_leaf_flagged = removals.size() != before;

  std::vector<const AcceptedKeyPackage*> adding;
  for (const auto& claimed : claimed_key_packages) {
    if (to_add.contains(DevicePair{claimed.user_id, claimed.device_id})) adding.push_back(&claimed);
  }
  // Both epochs are still equal here and no commit is set. own_leaf_flagged may nevertheless be
  // true, when the own leaf was the only one to remove.
  if (removals.empty() && adding.empty()) return result;

  // Filled after the own leaf was filtered out, so the result names exactly the leaves that the
  // proposals below remove.
  for (const auto& removal : removals) result.removed.push_back(removal.pair);
  for (const auto* claimed : adding) result.added.push_back({claimed->user_id, claimed->device_id});
  core::diag_logf("[mls] reconcile: removing [{}], adding [{}]", pair_list_text(result.removed),
                  pair_list_text(result.added));

  grovekit::CommitOptions options;
  for (const auto& removal : removals) options.own_proposals.push_back(grovekit::RemoveProposal{removal.index});
  for (const auto* claimed : adding) options.own_proposals.push_back(grovekit::AddProposal{claimed->key_package});
  MlsKvStorage storage(db);
  auto psks = grovekit::load_commit_psks(group, storage, options);
  if (!psks) return std::unexpected(failure(fmt::format("reconcile load_psks: {}", psks.error().message())));
  auto built = grovekit::build_commit(group, options, std::move(*psks), signer);
  if (!built) return std::unexpected(failure(fmt::format("reconcile build: {}", built.error().message())));
  auto staged = stage_commit_recorded(db, group, std::move(*built));
  if (!staged) return std::unexpected(failure(fmt::format("reconcile stage: {}", staged.error())));

  auto commit = grovekit::encode_mls_message(staged->commit);
  if (!commit) return std::unexpected(failure(fmt::format("reconcile commit serialize: {}", commit.error().display())));
  result.commit = std::move(*commit);
  // The welcome and the group info are optional parts of the staged result; when one is absent,
  // its result field stays as it was initialised.
  if (staged->welcome) {
    auto welcome = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, std::move(*staged->welcome)});
    if (!welcome) {
      return std::unexpected(failure(fmt::format("reconcile welcome serialize: {}", welcome.error().display())));
    }
    result.welcome = std::move(*welcome);
  }
  if (staged->group_info) {
    auto info = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, std::move(*staged->group_info)});
    if (!info) {
      return std::unexpected(failure(fmt::format("reconcile group_info serialize: {}", info.error().display())));
    }
    result.group_info = std::move(*info);
  }
  // Computed rather than read from the group, which has not merged the commit yet. A commit based
  // on epoch 7 reports 7 and 8.
  result.epoch_after = result.epoch_before + 1;
  core::diag_logf("[mls] reconcile: staged epoch {} \u2192 {}, removed {}, added {} (pending merge)",
                  result.epoch_before, result.epoch_after, result.removed.size(), result.added.size());
  return result;
}

// Keeps the considered devices that belong to a member, have no leaf yet and are not excluded.
// Sorting makes the result independent of the set's iteration order.
std::vector<DevicePair> candidate_devices(const PairSet& consider, const PairSet& with_leaf, const PairSet& exclude,
                                          const UserIdSet& member_user_ids) {
  std::vector<DevicePair> out;
  for (const auto& pair : consider) {
    if (!member_user_ids.contains(pair.user_id) || with_leaf.contains(pair)) continue;
    if (!exclude.empty() && exclude.contains(pair)) continue;
    out.push_back(pair);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Users are listed once, in order of first appearance, and devices once per pair: (u1,a), (u1,b),
// (u2,c) gives "u1,u2" and "a,b,c". The two lists therefore do not line up by position. An empty
// input gives two empty optionals rather than empty strings.
std::pair<std::optional<std::string>, std::optional<std::string>> added_id_texts(const std::vector<DevicePair>& added) {
  if (added.empty()) return {};
  std::vector<std::string> users;
  std::vector<std::string> devices;
  for (const auto& pair : added) {
    if (std::find(users.begin(), users.end(), pair.user_id) == users.end()) users.push_back(pair.user_id);
    devices.push_back(pair.device_id);
  }
  return {fmt::format("{}", fmt::join(users, ",")), fmt::format("{}", fmt::join(devices, ","))};
}

}  // namespace venlox::engine::mls
