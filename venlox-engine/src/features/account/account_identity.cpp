/*
 * Finds the seed behind a user's account identity key and judges whether that key is still the one
 * the server publishes. Lookups follow a fixed order: the slot of unlocked keys in memory, then
 * the keystore, where a PIN-wrapped entry takes precedence over a plain one. Signing and public
 * keys are derived from the seed at each load. Reconciling with the published key stores or clears
 * a superseded marker in the keystore, which the re-enrollment check later reads.
 */
#include "venlox/engine/account/account_identity.hpp"

#include "venlox/api/codec.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/core/diag.hpp"

namespace venlox::engine {

namespace {

using core::CoreError;
using core::CoreResult;

// The seed of this user's unlocked key, when the slot holds that user's record.
asio::awaitable<std::optional<crypto::SecretBytes>> unlocked_seed_of(core::AppState& state,
                                                                     const std::string& user_id) {
  // The guard is held until the coroutine ends, so the record can't be swapped between the user
  // check and the clone. The caller gets its own copy and no longer depends on the slot.
  auto& slot = state.unlocked_keys();
  auto guard = co_await slot.mutex.lock();
  if (!slot.value || slot.value->user_id != user_id) co_return std::nullopt;
  co_return slot.value->account_seed.clone();
}

// Callers must tell three outcomes apart: an error when the keystore can't be read, an empty
// optional when this user has no such entry, and otherwise the stored bytes. `state` and `user_id`
// are references, so they must outlive the await.
asio::awaitable<CoreResult<std::optional<crypto::SecretBytes>>> read_entry(core::AppState& state,
                                                                          std::string_view entry,
                                                                          const std::string& user_id) {
  auto load_call = state.keystore().load_for_user(std::string(entry), user_id);
  auto loaded = co_await std::move(load_call);
  co_return loaded;
}

// Whether the public key of `seed` is exactly `published` (a seed of the wrong length is not).
bool seed_matches(crypto::ByteView seed, crypto::ByteView published) {
  // The length is tested before the bytes, so a published key that is empty or cut short is a
  // plain mismatch and the comparison only sees ranges of the expected size.
  auto derived = core::account_id_pub_from_seed(seed);
  return derived && published.size() == core::kAccountPublicKeySize && crypto::ct_equal(*derived, published);
}

// True, false, or the keystore's error: whether the local key is the published one. A
// locked key is taken to match.
asio::awaitable<CoreResult<bool>> local_key_matches(core::AppState& state, const std::string& user_id,
                                                    crypto::ByteView published) {
  auto unlocked_call = unlocked_seed_of(state, user_id);
  auto unlocked = co_await std::move(unlocked_call);
  if (unlocked) co_return seed_matches(*unlocked, published);
  auto wrapped_call = read_entry(state, core::kAccountIdKeyWrappedEntry, user_id);
  auto wrapped = co_await std::move(wrapped_call);
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
  // Without the PIN there is no seed to derive a public key from, so nothing can be compared.
  // Answering false here would make the reconcile step mark the identity superseded whenever it
  // ran with the key locked.
  if (*wrapped) co_return true;
  auto plain_call = read_entry(state, core::kAccountIdKeyEntry, user_id);
  auto plain = co_await std::move(plain_call);
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  if (*plain) co_return seed_matches(**plain, published);
  // Neither form exists. A device with no local key counts as a mismatch, which leads the
  // reconcile step to set the marker.
  co_return false;
}

// The seed behind the user's identity key: the unlocked record's, else the keystore's
// plain one unless a PIN-wrapped form locks it.
asio::awaitable<CoreResult<crypto::SecretBytes>> load_account_seed(core::AppState& state, const std::string& user_id) {
  auto unlocked_call = unlocked_seed_of(state, user_id);
  auto unlocked = co_await std::move(unlocked_call);
  if (unlocked) co_return std::move(*unlocked);
  auto wrapped_call = read_entry(state, core::kAccountIdKeyWrappedEntry, user_id);
  auto wrapped = co_await std::move(wrapped_call);
  if (!wrapped) co_return std::unexpected(std::move(wrapped.error()));
  // The plain entry is not even read in this case: a wrapped form means the key is under a PIN,
  // and a plain entry left beside it must not serve as a way round that.
  if (*wrapped) co_return std::unexpected(CoreError::crypto("account_id_key locked: enter PIN to unlock"));
  auto plain_call = read_entry(state, core::kAccountIdKeyEntry, user_id);
  auto plain = co_await std::move(plain_call);
  if (!plain) co_return std::unexpected(std::move(plain.error()));
  if (!*plain) co_return std::unexpected(CoreError::crypto("account_id_key not in keystore for user " + user_id));
  co_return std::move(**plain);
}

}  // namespace

// `state` and `user_id` are taken by value and live in this coroutine's frame, which lets the
// inner coroutine use them by reference until it finishes.
asio::awaitable<CoreResult<crypto::SecretBytes>> load_account_id_seed(std::shared_ptr<core::AppState> state,
                                                                    std::string user_id) {
  auto seed_call = load_account_seed(*state, user_id);
  co_return co_await std::move(seed_call);
}

asio::awaitable<CoreResult<crypto::mldsa::SigningKey>> load_account_id_key(std::shared_ptr<core::AppState> state,
                                                                            std::string user_id) {
  auto seed_call = load_account_seed(*state, user_id);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  co_return core::account_id_key_from_seed(*seed);
}

asio::awaitable<CoreResult<crypto::Bytes>> load_account_id_pub(std::shared_ptr<core::AppState> state,
                                                               std::string user_id) {
  auto seed_call = load_account_seed(*state, user_id);
  auto seed = co_await std::move(seed_call);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  co_return core::account_id_pub_from_seed(*seed);
}

// Tells presence only: a PIN-locked key counts here, while the loaders above refuse it. True
// therefore does not promise that a signature can be made now.
asio::awaitable<CoreResult<bool>> has_account_id_key(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto unlocked_call = unlocked_seed_of(*state, user_id);
  auto unlocked = co_await std::move(unlocked_call);
  if (unlocked) co_return true;
  for (std::string_view entry : {core::kAccountIdKeyWrappedEntry, core::kAccountIdKeyEntry}) {
    auto read_call = read_entry(*state, entry, user_id);
    auto read = co_await std::move(read_call);
    // An unreadable entry ends the search with its error, so a keystore fault doesn't pass for a
    // missing key.
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (*read) co_return true;
  }
  co_return false;
}

// An account without an identity needs no re-enrollment, whatever the keystore holds. With one, a
// missing key or a failed key lookup answers true, while a marker that can't be read answers
// false.
asio::awaitable<bool> needs_reenrollment(std::shared_ptr<core::AppState> state, std::string user_id,
                                         bool has_identity) {
  if (!has_identity) co_return false;
  auto has_key_call = has_account_id_key(state, user_id);
  auto has_key = co_await std::move(has_key_call);
  if (!has_key || !*has_key) co_return true;
  auto marker_call = read_entry(*state, core::kAccountIdentitySupersededEntry, user_id);
  auto marker = co_await std::move(marker_call);
  co_return marker && marker->has_value();
}

asio::awaitable<void> reconcile_published_account_key(std::shared_ptr<core::AppState> state, std::string user_id,
                                                      std::optional<std::string> published_key) {
  // With no published key there is nothing to compare, so the recorded key and the marker both
  // stay as they are.
  if (!published_key) co_return;
  auto decoded = api::base64_decode(*published_key);
  if (!decoded) {
    core::diag_log("[auth] verify-otp returned an undecodable account_id_pub; leaving local key");
    co_return;
  }
  const crypto::Bytes published(decoded->begin(), decoded->end());
  core::Keystore& keystore = state->keystore();

  // The published key is recorded before the comparison, whether or not it matches. The device
  // certificate code reads this entry into its publication digest, so a changed published key also
  // changes that digest. A failed write is only logged, as the comparison below uses the decoded
  // bytes and not the entry.
  auto record_call = keystore.store_for_user(std::string(core::kAccountIdPubEntry), user_id,
                                             crypto::SecretBytes(published));
  auto recorded = co_await std::move(record_call);
  if (!recorded) {
    core::diag_logf("[auth] could not record the published account_id_pub: {}", recorded.error().display());
  }

  auto matches_call = local_key_matches(*state, user_id, published);
  auto matches = co_await std::move(matches_call);
  if (matches && *matches) {
    // Only an existing marker is deleted: the keyring refuses to delete a missing entry,
    // which would log a failure at every sign-in.
    auto marker_call = read_entry(*state, core::kAccountIdentitySupersededEntry, user_id);
    auto marker = co_await std::move(marker_call);
    // Returns early only when the read succeeded and found nothing. If the read itself failed, a
    // marker may still be there, so the deletion is tried all the same.
    if (marker && !marker->has_value()) co_return;
    auto clear_call = keystore.remove_for_user(std::string(core::kAccountIdentitySupersededEntry), user_id);
    auto cleared = co_await std::move(clear_call);
    if (!cleared) {
      core::diag_logf("[auth] could not clear the superseded marker (non-fatal): {}", cleared.error().display());
    }
    co_return;
  }
  core::diag_logf(
      "[auth] the server reports a different account identity for {}; marking this device for re-enrollment and "
      "KEEPING the local key",
      user_id);
  // The marker holds the published key, but `needs_reenrollment` looks only at whether it exists.
  // It has an entry of its own, so the local seed entries stay untouched.
  auto mark_call = keystore.store_for_user(std::string(core::kAccountIdentitySupersededEntry), user_id,
                                           crypto::SecretBytes(published));
  auto marked = co_await std::move(mark_call);
  if (!marked) {
    core::diag_logf("[auth] could not mark the identity superseded (non-fatal): {}", marked.error().display());
  }
}

}  // namespace venlox::engine
