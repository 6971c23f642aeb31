/*
 * Turns claimed key packages into a staged reconcile commit for one generation of a conversation.
 * The stored group is loaded and its unsettled commit dealt with first. A package is then checked
 * against the group and the claim, and its leaf key against the identity directory. One that fails
 * is skipped, so a bad device does not hold back the others.
 */
#include <fmt/core.h>

#include "grovekit/key_package.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/reconcile.hpp"
#include "venlox/engine/mls/staged_commit_record.hpp"
#include "engine_common.hpp"

namespace venlox::engine::mls {

namespace {

// The package when it passes every check but the certification; logged otherwise.
std::optional<grovekit::KeyPackage> vetted_package(const ClaimedKeyPackage& claimed, const grovekit::MlsGroup& group) {
  auto decoded = grovekit::decode_exact_with(claimed.key_package,
                                             [](grovekit::Reader& r) { return grovekit::read_key_package(r); });
  if (!decoded) {
    core::diag_logf("[mls] reconcile: kp deserialize failed for {}:{}: {}", claimed.user_id, claimed.device_id,
                    decoded.error().display());
    return std::nullopt;
  }
  auto valid = grovekit::check_key_package(std::move(*decoded), group.public_group.group_context.version);
  if (!valid) {
    core::diag_logf("[mls] reconcile: kp validate failed for {}:{}: {}", claimed.user_id, claimed.device_id,
                    valid.error().message());
    return std::nullopt;
  }
  // An MLS group has one suite for its whole life, so a package made for another suite cannot be
  // added.
  if (valid->tbs.cipher_suite != group.ciphersuite()) {
    core::diag_logf("[mls] reconcile: kp suite {} != group suite {} for {}:{} \u2014 refusing",
                    grovekit::ciphersuite_name(valid->tbs.cipher_suite), grovekit::ciphersuite_name(group.ciphersuite()),
                    claimed.user_id, claimed.device_id);
    return std::nullopt;
  }
  // The claimed ids arrive beside the package, while the credential is inside it. User and device
  // must both agree, or one device's package could be added under another's name.
  const auto& identity = valid->tbs.leaf_node.payload.credential.serialized_credential_content;
  const std::string user = credential_user_id(identity);
  if (user != claimed.user_id) {
    core::diag_logf("[mls] reconcile: credential user '{}' != '{}' for device {}", user, claimed.user_id,
                    claimed.device_id);
    return std::nullopt;
  }
  // A credential without a device part becomes an empty string and so fails against any non-empty
  // claimed id.
  const std::string device = credential_device_id(identity).value_or(std::string());
  if (device != claimed.device_id) {
    core::diag_logf("[mls] reconcile: credential device '{}' != '{}' for user {} \u2014 refusing", device,
                    claimed.device_id, claimed.user_id);
    return std::nullopt;
  }
  return std::move(*valid);
}

}  // namespace

core::CoreResult<std::optional<ReconcileCommit>> key_package_step(
    core::db::Connection& db, core::SignerCache& signers, std::string_view conversation_id, std::int64_t generation,
    const std::vector<ClaimedKeyPackage>& claimed_key_packages, const UserIdSet& member_user_ids,
    const ActingDevice& acting, const PairSet& registered_devices, const IdentityDirectory& identity_directory) {
  LoadOutcome loaded = load_stored_group(db, generation_label(conversation_id, generation));
  // No stored group is a success with nothing staged; an unreadable one is an error.
  if (std::holds_alternative<GroupAbsent>(loaded)) return std::optional<ReconcileCommit>{};
  if (auto* unreadable = std::get_if<GroupUnreadable>(&loaded)) {
    return std::unexpected(failure(fmt::format("mls load: {}", unreadable->error)));
  }
  // `group` refers into `loaded`, which has to stay in place until staging is done.
  auto& group = std::get<grovekit::MlsGroup>(loaded);
  auto signer = load_group_signer(db, signers, group);
  if (!signer) return std::unexpected(std::move(signer.error()));
  // Done before a new commit is staged, while the exporter still gives this epoch's KEK. A failure
  // in there is logged and does not stop the step.
  keep_epoch_kek(db, group);
  if (auto dropped = drop_unsettled_commit(db, group, conversation_id, "reconcile"); !dropped) {
    return std::unexpected(failure(fmt::format("merge pending: {}", dropped.error())));
  }

  const auto scheme = static_cast<std::uint16_t>(grovekit::signature_scheme(group.ciphersuite()));
  std::vector<AcceptedKeyPackage> accepted;
  std::vector<KeyPackageRefusal> refusals;
  for (const auto& claimed : claimed_key_packages) {
    auto package = vetted_package(claimed, group);
    if (!package) continue;
    // The last argument makes a revoked device count as refuted. Adding needs a certified verdict,
    // so an unverifiable leaf is turned away here too, whereas peek_welcome_tree lets it pass.
    LeafVerdict verdict = verify_leaf_device(identity_directory, claimed.user_id, claimed.device_id,
                                             package->tbs.leaf_node.payload.signature_key, scheme, true);
    if (verdict.kind != LeafVerdict::Kind::certified) {
      core::diag_logf("[mls] reconcile: REFUSING to add {}:{} \u2014 leaf not cross-signed by the claimed account: {}",
                      claimed.user_id, claimed.device_id, verdict.reason);
      // The refusals handed back are certification failures; packages dropped by vetted_package
      // appear in the log alone.
      refusals.push_back({claimed.user_id, claimed.device_id, verdict.reason});
      continue;
    }
    accepted.push_back({claimed.user_id, claimed.device_id, std::move(*package)});
  }
  // Runs even when no package was accepted.
  auto staged = stage_reconcile_commit(db, group, **signer, member_user_ids, accepted, acting, registered_devices,
                                       identity_directory);
  if (!staged) return std::unexpected(std::move(staged.error()));
  staged->refusals = std::move(refusals);
  return std::optional<ReconcileCommit>{std::move(*staged)};
}

}  // namespace venlox::engine::mls
