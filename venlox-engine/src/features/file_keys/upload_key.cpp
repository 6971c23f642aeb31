/*
 * Picks the key for a file upload together with its version number. Without a conversation the key
 * is derived from the account's seed; with one it is the newest key of the conversation's ring,
 * taken only after an owed rotation has been carried out. The ring path starts from a group id
 * remembered in the app state. If that path fails with a remembered id, the id is asked for afresh
 * and the path is run once more.
 */
#include "venlox/engine/file_keys/upload_key.hpp"

#include "venlox/core/ds/ds_post.hpp"
#include "venlox/crypto/hkdf.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/file_keys/file_key_ring.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/mls/ds_reads.hpp"
#include "venlox/engine/mls/group_id.hpp"

namespace venlox::engine::file_keys {

// Deterministic: the same user id and seed give the same key, so it can be derived again whenever
// needed. The user id enters the extract step and kVaultFilesInfo the expand step, so a change to
// either makes a different key and files under the old one no longer open.
core::CoreResult<crypto::SecretBytes> derive_vault_files_key(std::string_view user_id, crypto::ByteView seed) {
  const crypto::SecretBytes prk = crypto::hkdf_extract(crypto::HashAlg::Sha256, crypto::as_bytes(user_id), seed);
  auto key = crypto::hkdf_expand(crypto::HashAlg::Sha256, prk.view(), crypto::as_bytes(kVaultFilesInfo), kFileKeySize);
  if (!key) return std::unexpected(core::CoreError::crypto(std::string(crypto::crypto_error_name(key.error()))));
  return std::move(*key);
}

asio::awaitable<core::CoreResult<crypto::SecretBytes>> vault_files_key(std::shared_ptr<core::AppState> state,
                                                                      std::string user_id) {
  auto loading = load_account_id_seed(state, user_id);
  auto seed = co_await std::move(loading);
  if (!seed) co_return std::unexpected(std::move(seed.error()));
  co_return derive_vault_files_key(user_id, seed->view());
}

// An answer without a group id is not an error: the conversation id then serves as the group id.
asio::awaitable<core::CoreResult<std::string>> catch_up_group_id(std::shared_ptr<core::AppState> state,
                                                                std::string conversation_id) {
  auto reading = mls::fetch_catch_up(state, conversation_id, false, false, false);
  auto answer = co_await std::move(reading);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (answer->mls_group_id.empty()) co_return conversation_id;
  co_return std::move(answer->mls_group_id);
}

// The old id is dropped before asking, so a failed request leaves none remembered and the next
// upload asks again.
asio::awaitable<core::CoreResult<std::string>> refresh_group_id(std::shared_ptr<core::AppState> state,
                                                               std::string conversation_id) {
  mls::forget_group_id(*state, conversation_id);
  auto asking = catch_up_group_id(state, conversation_id);
  auto group_id = co_await std::move(asking);
  if (!group_id) co_return std::unexpected(std::move(group_id.error()));
  mls::remember_group_id(*state, conversation_id, *group_id);
  co_return std::move(*group_id);
}

asio::awaitable<core::CoreResult<UploadKey>> ring_key_for_upload(std::shared_ptr<core::AppState> state,
                                                                 std::string group_id, std::string actor_id) {
  // One ring per conversation, whatever generation its group has reached.
  const std::string conversation_id = mls::parse_mls_group_id(group_id).conversation_id;
  auto ringing = ring_with_catch_up(state, conversation_id, actor_id, true);
  auto ring = co_await std::move(ringing);
  if (!ring) co_return std::unexpected(std::move(ring.error()));
  // Success with an empty optional means there is no ring to use, which is reported apart from a
  // failed fetch.
  if (!*ring) co_return std::unexpected(core::CoreError::boxed<core::FileKeyUnavailable>());

  // A rotation owed since a member's removal must be done before a key is chosen. Its failure ends
  // the upload, as going on would use a key from before the removal.
  auto rotating = rotate_owed_file_key(state, conversation_id, actor_id);
  if (auto rotated = co_await std::move(rotating); !rotated) co_return std::unexpected(std::move(rotated.error()));
  // The re-wrap's outcome is not looked at, so it cannot stop the upload.
  auto rewrapping = maybe_rewrap_file_keys(state, conversation_id);
  co_await std::move(rewrapping);

  // The rotation may have added a key since the ring was fetched, so the cache is read again; the
  // earlier ring serves only when the cache has no entry.
  auto rereading = read_file_key_cache(state, conversation_id);
  auto cached = co_await std::move(rereading);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  crypto::SecretBytes newest = *cached ? std::move((*cached)->keyring) : std::move(**ring);
  // The version is the number of keys in the ring: with three keys, kv is 3 and the newest one is
  // taken.
  const std::uint64_t version = ring_key_count(newest.view());
  auto key = key_at_version(newest.view(), version);
  if (!key) co_return std::unexpected(std::move(check_file_key_ring(newest.view()).error()));
  co_return UploadKey{.key = std::move(*key), .kv = version};
}

asio::awaitable<core::CoreResult<UploadKey>> resolve_upload_key(std::shared_ptr<core::AppState> state,
                                                                UploadKeyScope scope) {
  auto signing = core::active_user_for_signing(state);
  auto user = co_await std::move(signing);
  if (!user) co_return std::unexpected(std::move(user.error()));
  if (!scope.conversation_id) {
    auto deriving = vault_files_key(state, *user);
    auto key = co_await std::move(deriving);
    if (!key) co_return std::unexpected(std::move(key.error()));
    // Ring versions are key counts, so a ring with one key already gives 1; kv 0 is left for the
    // vault key.
    co_return UploadKey{.key = std::move(*key), .kv = 0};
  }
  const std::string& conversation_id = *scope.conversation_id;
  std::optional<std::string> group_id = mls::conversation_group_id(*state, conversation_id);
  // Noted before the id is filled in below, since afterwards the optional holds a value either
  // way.
  const bool remembered = group_id.has_value();
  if (!group_id) {
    auto refreshing = refresh_group_id(state, conversation_id);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
    group_id = std::move(*refreshed);
  }
  auto resolving = ring_key_for_upload(state, *group_id, *user);
  auto result = co_await std::move(resolving);
  // An id fetched a moment ago gets no second try; its error goes straight to the caller.
  if (result || !remembered) co_return std::move(result);
  // The remembered id may be stale (the group was rebuilt since): once more with a fresh one.
  auto refreshing = refresh_group_id(state, conversation_id);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed) co_return std::unexpected(std::move(refreshed.error()));
  auto retrying = ring_key_for_upload(state, std::move(*refreshed), *user);
  co_return co_await std::move(retrying);
}

}  // namespace venlox::engine::file_keys
