/*
 * Creates the MLS group for one generation of a conversation and, on request, the first commit
 * that follows it. The group is stored first, because the later steps find it again by
 * conversation and generation. Claimed key packages are then turned into a commit that adds
 * devices, and a self-update takes its place when there is nobody to add. The result carries the
 * commit, the GroupInfo and one welcome entry for each added device. No savepoint is opened here,
 * so a caller that needs all of it or nothing has to provide one.
 */
#include "venlox/engine/mls/group_creation.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <fmt/format.h>

#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"
#include "engine_common.hpp"

namespace venlox::engine::mls {

namespace {

// Used for both the signing identity and the group config; the two must agree, or the signer's key
// would not fit the group's signature scheme.
constexpr grovekit::Ciphersuite kGroupSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

}  // namespace

grovekit::GroupCreateConfig group_create_config(std::string_view conversation_id, std::int64_t generation) {
  grovekit::GroupCreateConfig config;
  config.ciphersuite = kGroupSuite;
  config.join_config = standard_join_config();
  // The same label is used to look the group up, so a group stored under another id would not be
  // found again.
  config.group_id = generation_label(conversation_id, generation);
  return config;
}

core::CoreResult<void> create_mls_group(core::db::Connection& db, core::SignerCache& signers,
                                        std::string_view conversation_id, std::int64_t generation,
                                        std::string_view user_id, std::string_view device_id) {
  auto identity = device_signing_identity(db, signers, user_id, device_id, kGroupSuite);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const grovekit::Bytes group_id = generation_label(conversation_id, generation);
  LoadOutcome stored = load_stored_group(db, group_id);
  // Refused instead of overwritten, and before anything has been written.
  if (auto* unreadable = std::get_if<GroupUnreadable>(&stored)) {
    return std::unexpected(failure(fmt::format(
        "create mls group: {} generation {} holds a group this build cannot read ({}) \u2014 refusing to replace it",
        conversation_id, generation, unreadable->error)));
  }
  // A readable group is removed whether or not it is marked unconfirmed, unlike in an external
  // join. It has to go first because the new group takes the same group id.
  if (auto* old = std::get_if<grovekit::MlsGroup>(&stored)) {
    if (auto wiped = wipe_group_state(db, *old); !wiped) {
      return std::unexpected(failure(fmt::format("create mls group: {} generation {}: the old group cannot be removed ({})",
                                                 conversation_id, generation, mls_storage_error_text(wiped.error()))));
    }
  }

  MlsKvStorage storage(db);
  grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
  auto created = grovekit::create_group(storage, identity->signer, credential, group_create_config(conversation_id, generation));
  if (!created) return std::unexpected(failure(fmt::format("create mls group: {}", created.error().message())));
  // InsertOrIgnore leaves a marker that already exists for this generation as it was.
  record_join_marker(db, conversation_id, generation, 0, JoinMarkerVerb::InsertOrIgnore);
  return {};
}

// An error means a step failed; an empty optional means the group was created but neither step
// produced a commit.
core::CoreResult<std::optional<GroupCreationCommit>> create_group_with_members(
    core::db::Connection& db, core::SignerCache& signers, std::string_view conversation_id, std::int64_t generation,
    const ActingDevice& acting, const std::vector<ClaimedKeyPackage>& claimed_key_packages,
    const UserIdSet& member_user_ids, const PairSet& registered_devices, const IdentityDirectory& identity_directory) {
  if (auto created = create_mls_group(db, signers, conversation_id, generation, acting.user_id, acting.device_id);
      !created) {
    return std::unexpected(std::move(created.error()));
  }
  auto staged = key_package_step(db, signers, conversation_id, generation, claimed_key_packages, member_user_ids,
                                 acting, registered_devices, identity_directory);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // Covers both a step that returned no record and a record that holds no commit, so the
  // dereference of the commit further down is valid.
  if (!*staged || !(*staged)->commit) {
    // Nobody to add: a self-update still takes the new generation to epoch 1.
    auto update = self_update_group(db, signers, conversation_id, generation);
    if (!update) return std::unexpected(std::move(update.error()));
    if (!*update) return std::optional<GroupCreationCommit>{};
    // The welcome list is empty because a self-update adds nobody.
    return std::optional<GroupCreationCommit>{
        GroupCreationCommit{{}, std::move((*update)->commit), std::move((*update)->group_info)}};
  }
  ReconcileCommit& record = **staged;
  // Only the commit and the GroupInfo are moved out; the welcome and the added pairs are still
  // intact for the loop below.
  GroupCreationCommit out{{}, std::move(*record.commit), std::move(record.group_info)};
  if (record.welcome) {
    // One MLS Welcome can serve several new members, so each added device gets a copy of the same
    // message: three added pairs give three entries.
    for (const auto& pair : record.added) out.welcomes.push_back({pair.user_id, pair.device_id, *record.welcome});
  }
  return std::optional<GroupCreationCommit>{std::move(out)};
}

std::pair<std::optional<std::string>, std::optional<std::string>> welcome_recipient_lists(
    const std::vector<WelcomeFor>& welcomes) {
  std::vector<DevicePair> pairs;
  pairs.reserve(welcomes.size());
  // Keeps the order of the welcomes, and leaves the case of an empty list to added_id_texts.
  for (const auto& welcome : welcomes) pairs.push_back({welcome.recipient_id, welcome.recipient_device_id});
  return added_id_texts(pairs);
}

}  // namespace venlox::engine::mls
