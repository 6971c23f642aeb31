/*
 * Loads stored MLS groups, readies them for use and deletes their rows when a group is given up.
 * load_stored_group separates absent from unreadable and limits the past epochs, load_mls_group
 * adds the sender-ratchet window, and require_mls_group adds the signer and turns a missing or
 * unreadable group into an error. These work on a connection the caller passes and take no lock
 * themselves, while forget_group takes the state lock and then the database mutex.
 */
#include "venlox/engine/mls/group_loading.hpp"

#include <fmt/core.h>

#include "grovekit/commit.hpp"
#include "grovekit/group_storage.hpp"
#include "grovekit/persistence.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/text/utf8.hpp"
#include "venlox/crypto/mldsa_sign.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_lock.hpp"
#include "venlox/engine/mls/kek_history.hpp"
#include "venlox/engine/mls/lifecycle_markers.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

namespace venlox::engine::mls {

namespace {

// Signs with an expanded ML-DSA-44 key from the account's signer cache.
class CachedMldsaSigner final : public grovekit::Signer {
 public:
  // The key is dereferenced on each signature, so it must not be empty; load_group_signer builds
  // this class only after testing that.
  explicit CachedMldsaSigner(core::CachedSigner key) : key_(std::move(key)) {}
  grovekit::SignatureScheme signature_scheme() const override { return grovekit::SignatureScheme::MLDSA44; }
  grovekit::CryptoResult<grovekit::Bytes> sign(grovekit::ByteView message) const override {
    return crypto::mldsa_sign(*key_, message);
  }
  // A commit's two group infos, hashed side by side.
  grovekit::CryptoResult<std::array<grovekit::Bytes, 2>> sign_pair(grovekit::ByteView first,
                                                                   grovekit::ByteView second) const override {
    return crypto::mldsa_sign_pair(*key_, first, second);
  }

 private:
  core::CachedSigner key_;
};

// What a found group needs before use; none of it fails the load.
LoadOutcome widened(LoadOutcome outcome, core::db::Connection& db) {
  // Absent and unreadable outcomes pass through unchanged.
  if (auto* group = std::get_if<grovekit::MlsGroup>(&outcome)) widen_sender_ratchet(*group, db);
  return outcome;
}

}  // namespace

// Unreadable is kept apart from absent so that a caller does not take a damaged group for one that
// never existed. The rows are left as they are in that case.
LoadOutcome load_stored_group(core::db::Connection& db, crypto::ByteView group_id) {
  MlsKvStorage storage(db);
  auto loaded = grovekit::load_group(storage, group_id);
  if (!loaded) {
    const std::string text = mls_storage_error_text(loaded.error());
    core::diag_logf("[mls] stored group {} is unreadable ({}) \u2014 holding it as is", text::utf8_lossy(group_id),
                    text);
    return GroupUnreadable{text};
  }
  if (!*loaded) return GroupAbsent{};
  keep_past_epochs(**loaded);
  return std::move(**loaded);
}

// Changes only the group in memory. A differing policy raises join_config_changed, which marks the
// configuration as still to be written; an equal one leaves the flag alone and so causes no
// needless write.
void keep_past_epochs(grovekit::MlsGroup& group) {
  const auto policy = grovekit::PastEpochDeletionPolicy::max(kKeptPastEpochs);
  if (group.join_config.past_epoch_deletion_policy != policy) {
    group.join_config.past_epoch_deletion_policy = policy;
    group.join_config_changed = true;
  }
  // The store has a limit of its own beside the policy, so it is set even when the policy already
  // matched. Trees beyond the limit are dropped from the front: with three more than allowed, the
  // first three go.
  auto& store = group.message_secrets_store;
  store.max_epochs = kKeptPastEpochs;
  while (store.past_epoch_trees.size() > kKeptPastEpochs) store.past_epoch_trees.pop_front();
}

LoadOutcome load_mls_group(core::db::Connection& db, std::string_view conversation_id, std::int64_t generation) {
  return widened(load_stored_group(db, generation_label(conversation_id, generation)), db);
}

// Writes to the database only when one of the two limits differs, so loading a group that already
// has them costs no write. The window in memory is widened before the write and stays so if the
// write fails.
void widen_sender_ratchet(grovekit::MlsGroup& group, core::db::Connection& db) {
  auto& window = group.join_config.sender_ratchet_configuration;
  if (window.out_of_order_tolerance == kOutOfOrderTolerance && window.maximum_forward_distance == kMaximumForwardDistance)
    return;
  window.out_of_order_tolerance = kOutOfOrderTolerance;
  window.maximum_forward_distance = kMaximumForwardDistance;
  MlsKvStorage storage(db);
  // On failure join_config_changed keeps the value keep_past_epochs left, so a pending change is
  // not forgotten.
  if (auto stored = grovekit::write_join_config(storage, group.group_id(), group.join_config); !stored) {
    core::diag_logf("[mls] could not widen the sender-ratchet window: {}", mls_storage_error_diagnostic(stored.error()));
  } else {
    group.join_config_changed = false;  // the kept-epoch count went into the same row
  }
}

// Finds the signer through the group itself: the own leaf names a public signature key, and that
// key with the ciphersuite's scheme selects the stored pair.
core::CoreResult<std::unique_ptr<grovekit::Signer>> load_group_signer(core::db::Connection& db,
                                                                      core::SignerCache& signers,
                                                                      const grovekit::MlsGroup& group) {
  const auto& leaves = group.public_group.tree.tree.leaf_nodes;
  // The index may lie past the end of the leaves or name a blank one; both have to be ruled out
  // before the dereference below.
  if (group.own_leaf_index >= leaves.size() || !leaves[group.own_leaf_index]) {
    return std::unexpected(core::CoreError::message("no own leaf node"));
  }
  const grovekit::LeafNode* own_leaf = &*leaves[group.own_leaf_index];
  const grovekit::SignatureScheme scheme = grovekit::signature_scheme(group.ciphersuite());
  auto pair = core::read_signature_key_pair(db, own_leaf->payload.signature_key, scheme);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (!*pair) return std::unexpected(core::CoreError::message("signer not found in mls_kv"));
  if (core::CachedSigner cached = core::cached_mldsa44_signer(signers, **pair)) {
    return std::make_unique<CachedMldsaSigner>(std::move(cached));  // the pair wipes itself here
  }
  // When the cache yields no signer, the stored pair signs by itself.
  return std::make_unique<grovekit::SignatureKeyPair>(std::move(**pair));
}

// Gives the group and its signer together or an error, so a caller need not handle the separate
// load outcomes. The loading steps of load_mls_group are repeated here, with the window widened
// only after both failure cases are ruled out.
core::CoreResult<ReadyGroup> require_mls_group(core::db::Connection& db, core::SignerCache& signers,
                                               std::string_view conversation_id, std::int64_t generation) {
  LoadOutcome outcome = load_stored_group(db, generation_label(conversation_id, generation));
  if (std::holds_alternative<GroupAbsent>(outcome)) {
    return std::unexpected(
        core::CoreError::message(fmt::format("MLS group not found for conversation {}", conversation_id)));
  }
  if (auto* unreadable = std::get_if<GroupUnreadable>(&outcome)) {
    return std::unexpected(core::CoreError::message(fmt::format("mls load: {}", unreadable->error)));
  }
  // A reference into outcome; the group is moved out only at the end, after the signer lookup has
  // read its leaves.
  auto& group = std::get<grovekit::MlsGroup>(outcome);
  widen_sender_ratchet(group, db);
  auto signer = load_group_signer(db, signers, group);
  if (!signer) return std::unexpected(std::move(signer.error()));
  return ReadyGroup{std::move(group), std::move(*signer)};
}

// False covers an unreadable group as well as an absent one, so it does not show that the rows are
// free to be reused. This check does not widen the window and so skips that write.
bool has_mls_group(core::db::Connection& db, std::string_view conversation_id) {
  const std::int64_t generation = load_mls_generation(db, conversation_id);
  return std::holds_alternative<grovekit::MlsGroup>(
      load_stored_group(db, generation_label(conversation_id, generation)));
}

std::expected<void, grovekit::MlsStorageError> wipe_group_state(core::db::Connection& db,
                                                                const grovekit::MlsGroup& group) {
  MlsKvStorage storage(db);
  return grovekit::delete_group_storage(storage, group);
}

std::expected<void, grovekit::MlsStorageError> clear_pending_commit(grovekit::MlsGroup& group,
                                                                   core::db::Connection& db) {
  MlsKvStorage storage(db);
  return grovekit::clear_pending_commit(group, storage);
}

// An absent group counts as success and still has its join marker cleared, so calling this twice
// is harmless. An unreadable group also ends in success, but its rows and its marker both stay.
core::asio::awaitable<core::CoreResult<void>> forget_group(core::AppState& state, std::string conversation_id,
                                                           std::int64_t generation) {
  auto taking = acquire_state_lock(state);
  auto state_lock = co_await std::move(taking);
  if (!state_lock) co_return std::unexpected(std::move(state_lock.error()));
  core::DatabaseSlot& slot = *state.db();
  // Taken after the state lock and held to the end, so the load, the key kept from the group and
  // the wipe run as one turn on the database.
  auto db_turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(core::CoreError::user(core::CoreErrorCode::NotSignedIn));
  core::db::Connection& db = *slot.connection;

  LoadOutcome outcome = load_mls_group(db, conversation_id, generation);
  if (auto* unreadable = std::get_if<GroupUnreadable>(&outcome)) {
    core::diag_logf("[mls] forget: {} generation {} cannot be read ({}) \u2014 keeping its rows", conversation_id,
                    generation, unreadable->error);
    co_return core::CoreResult<void>{};
  }
  if (auto* group = std::get_if<grovekit::MlsGroup>(&outcome)) {
    // Files wrapped at the current epoch stay readable after the group is gone.
    keep_epoch_kek(db, *group);
    // Must follow keep_epoch_kek, which takes the key from the loaded group. If the wipe fails,
    // the error returns before the marker is cleared.
    if (auto wiped = wipe_group_state(db, *group); !wiped) {
      co_return std::unexpected(
          core::CoreError::message(fmt::format("mls delete group: {}", mls_storage_error_text(wiped.error()))));
    }
  }
  // Reached after a wipe and also when no group was found, so a marker left without its group is
  // cleared too.
  clear_unconfirmed_join(db, conversation_id, generation);
  co_return core::CoreResult<void>{};
}

}  // namespace venlox::engine::mls
