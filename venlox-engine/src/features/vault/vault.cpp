/*
 * Keeps a user's vault entries in step between the service, which holds them sealed, and a local
 * cache that holds them opened. Reads sync the cache from the service first and then work on the
 * cache rows. Changes go to the service first, and the cache is touched once that call succeeded,
 * so a refused change leaves the cached entry as it was. Cache access goes through the one
 * connection in the state's db slot, under its mutex, and the mutex is not held over a service
 * call. Edits and deletes also work out which attachments no other cached entry uses and release
 * those.
 */
#include "venlox/engine/vault/vault.hpp"

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "venlox/api/codec.hpp"
#include "venlox/api/rfc3339.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/ds/delete_calls.hpp"
#include "venlox/core/ds/ds_base64.hpp"
#include "venlox/core/ds/vault_calls.hpp"
#include "venlox/core/startup_slots.hpp"
#include "venlox/engine/account/account_identity.hpp"
#include "venlox/engine/messages/message_content.hpp"
#include "venlox/engine/vault/vault_rows.hpp"
#include "engine_common.hpp"

namespace venlox::engine::vault {

namespace {

namespace asio = core::asio;
using core::CoreError;
using core::CoreResult;

// The extensions a cached copy of a file may carry. The content hash alone does not tell which one
// was used, so evict_cached_media tries the whole list. An extension that is not listed here is
// not evicted.
constexpr std::string_view kMediaCacheExtensions[] = {"png", "jpg", "gif", "webp", "avif", "svg", "mp4",  "webm",
                                                      "mov", "mp3", "m4a", "weba", "ogg",  "wav", "flac", "bin"};

CoreError vault_entry_gone() { return CoreError::user(core::CoreErrorCode::VaultEntryGone); }

// With lower_only set, 'A' to 'F' are refused: 'a' passes either way, 'A' passes only when
// lower_only is false.
bool is_hex_digit(char c, bool lower_only) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'f') return true;
  return !lower_only && c >= 'A' && c <= 'F';
}

// 64 hex digits (either case), or "v2-" and 64 lower-case hex digits.
bool is_cacheable_hash(std::string_view hash) {
  bool lower_only = false;
  if (hash.starts_with("v2-")) {
    hash.remove_prefix(3);
    lower_only = true;
  }
  // The length is checked after the prefix is cut off, so a prefixed hash is 67 characters in all.
  // The cut affects this function's own view only; the caller's hash keeps its "v2-".
  return hash.size() == 64 && std::ranges::all_of(hash, [&](char c) { return is_hex_digit(c, lower_only); });
}

// The user id becomes one folder name below the cache root. Dots and slashes are refused, so an id
// such as ".." or "a/b" cannot lead out of that root, and an empty id cannot name the root itself.
bool is_cache_folder_name(std::string_view user_id) {
  return !user_id.empty() && user_id.size() <= 64 && std::ranges::all_of(user_id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// One stored entry opened; none (logged) when it does not open on this build.
std::optional<VaultEntry> opened_entry(const crypto::SecretBytes& seed, const std::string& user_id,
                                       const core::StoredVaultMessage& stored, const crypto::Bytes& nonce,
                                       const crypto::Bytes& blob) {
  // A failure here costs this one entry and not the whole sync, which is why it turns into an
  // empty optional and not an error.
  auto plain = open_vault_entry(seed.view(), user_id, nonce, blob);
  if (!plain) {
    core::diag_logf("[vault] entry {} is unreadable on this build: {}", stored.id, plain.error().display());
    return std::nullopt;
  }
  // Body and pin come out of the sealed plaintext, while the id and both timestamps are taken from
  // the stored record around it. send_state keeps its default, since an entry read from the
  // service is not waiting to be sent.
  return VaultEntry{.id = stored.id,
                    .content = std::move(plain->body),
                    .pinned = plain->pinned,
                    .created_at = stored.created_at,
                    .updated_at = stored.updated_at};
}

// The cache row of `id`; vault_entry_gone without one.
asio::awaitable<CoreResult<VaultEntry>> cached_entry(std::shared_ptr<core::AppState> state, const std::string& id) {
  // The slot is reached through state, which this coroutine owns a share of, so the reference
  // stays good across the await. The id is only borrowed: the caller has to keep it alive until
  // the result is in. An empty connection means nobody is signed in.
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  auto entry = load_vault_entry(*slot.connection, id);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  if (!*entry) co_return std::unexpected(vault_entry_gone());
  co_return std::move(**entry);
}

// The service takes the changed entry first; the cache follows only once it did.
asio::awaitable<CoreResult<void>> save_changed_entry(std::shared_ptr<core::AppState> state, std::string user_id,
                                                     const VaultEntry& entry) {
  // Saving under the same id with the original created_at keeps the entry's place in the sorted
  // list. The whole plaintext is sealed again, pin included, so a caller that changes one part
  // must pass in the current value of the other.
  auto save_call = save_vault_entry(std::move(state), std::move(user_id), entry.id,
                                    VaultEntryPlain{.v = 1, .body = entry.content, .pinned = entry.pinned},
                                    entry.created_at);
  co_return co_await std::move(save_call);
}

// The changed entry's cache row, with this moment as its updated_at.
asio::awaitable<CoreResult<VaultEntry>> write_changed_entry(std::shared_ptr<core::AppState> state, VaultEntry entry) {
  // Runs after the service accepted the change. An error from here therefore means that the cache
  // is behind, not that the change was lost; the next successful sync writes the service's copy
  // into the cache.
  entry.updated_at = api::now_rfc3339();
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  if (auto written = upsert_vault_cache_entry(*slot.connection, entry); !written)
    co_return std::unexpected(std::move(written.error()));
  co_return entry;
}

// Releases one file after another and returns nothing, since a file that could not be released
// does not undo the edit or delete before it. The user id and the list are borrowed, so callers
// must await this while both are still in scope.
asio::awaitable<void> release_all(std::shared_ptr<core::AppState> state, const std::string& user_id,
                                  const std::vector<messages::AttachmentRef>& orphans) {
  for (const auto& ref : orphans) {
    auto release_call = release_vault_attachment(state, user_id, ref);
    co_await std::move(release_call);
  }
}

}  // namespace

asio::awaitable<CoreResult<void>> save_vault_entry(std::shared_ptr<core::AppState> state, std::string user_id,
                                                   std::string entry_id, VaultEntryPlain plain,
                                                   std::string created_at) {
  core::VaultSaveRequest request;
  {
    // The seed is loaded for this one seal and lives in an inner block. The request is declared
    // outside the block, so it outlasts the seed and can be sent after it is gone.
    auto seed_call = load_account_id_seed(state, user_id);
    auto seed = co_await std::move(seed_call);
    if (!seed) co_return std::unexpected(std::move(seed.error()));
    auto sealed = seal_vault_entry(seed->view(), user_id, plain);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    // user_id may be moved only here, after the seed lookup and the seal have used it. The
    // attachment hashes travel beside the blob, not inside it, so the service can read them
    // without opening the entry.
    request = core::VaultSaveRequest{.id = std::move(entry_id),
                                     .user_id = std::move(user_id),
                                     .nonce = api::base64_encode(sealed->nonce),
                                     .blob = api::base64_encode(sealed->blob),
                                     .created_at = std::move(created_at),
                                     .attachment_hashes = vault_attachment_hashes(plain.body)};
  }  // the seed copy is wiped here, before the network
  auto post_call = core::ds_save_vault_blob(state, std::move(request));
  co_return co_await std::move(post_call);
}

asio::awaitable<CoreResult<void>> sync_vault_cache(std::shared_ptr<core::AppState> state, std::string user_id) {
  auto read_call = core::ds_read_vault(state, core::VaultReadRequest{.user_id = user_id});
  auto stored = co_await std::move(read_call);
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // kept collects the id of every entry the service returned, opened those that could be
  // decrypted. For A, B and C with B unreadable, kept is A, B, C and opened is A, C: A and C are
  // rewritten and B's old row is left alone.
  std::vector<std::string> kept;
  std::vector<VaultEntry> opened;
  {
    auto seed_call = load_account_id_seed(state, user_id);
    auto seed = co_await std::move(seed_call);
    if (!seed) co_return std::unexpected(std::move(seed.error()));
    for (const auto& entry : *stored) {
      // Text that is not valid base64 fails the whole sync, unlike an entry that merely does not
      // open. The cache has not been touched at this point, so it stays as it was.
      auto nonce = core::decode_ds_base64("vault nonce", entry.nonce);
      if (!nonce) co_return std::unexpected(std::move(nonce.error()));
      auto blob = core::decode_ds_base64("vault blob", entry.blob);
      if (!blob) co_return std::unexpected(std::move(blob.error()));
      // An entry this build cannot open is still the service's: its cached copy stays.
      kept.push_back(entry.id);
      if (auto open = opened_entry(*seed, user_id, entry, *nonce, *blob)) opened.push_back(std::move(*open));
    }
  }

  // Taken only after the download and the decryption, so other users of the connection do not wait
  // for those. Pruning and writing share one turn, so code in this process that takes the mutex
  // does not see the cache between the two steps.
  auto& slot = *state->db();
  auto turn = co_await slot.mutex.lock();
  if (!slot.connection) co_return std::unexpected(not_signed_in());
  if (auto pruned = prune_vault_cache(*slot.connection, kept); !pruned)
    co_return std::unexpected(std::move(pruned.error()));
  for (const auto& entry : opened) {
    if (auto written = upsert_vault_cache_entry(*slot.connection, entry); !written)
      co_return std::unexpected(std::move(written.error()));
  }
  co_return CoreResult<void>{};
}

asio::awaitable<CoreResult<std::vector<VaultEntry>>> list_vault_messages(std::shared_ptr<core::AppState> state,
                                                                         std::string user_id) {
  auto sync_call = sync_vault_cache(state, user_id);
  // A failed sync is logged and not returned, so the list still works offline from the last cached
  // state. Errors from the database reads below do fail the call.
  if (auto synced = co_await std::move(sync_call); !synced)
    core::diag_logf("[vault] sync failed, serving the local cache: {}", synced.error().display());
  std::vector<VaultEntry> entries;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto cached = read_vault_cache(*slot.connection);
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    // Entries still waiting in the outbox are listed together with the saved ones. Both reads
    // happen in one turn, so a save finishing in this process cannot move an entry from one list
    // to the other between them.
    auto queued = read_vault_outbox(*slot.connection);
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    entries = std::move(*cached);
    entries.insert(entries.end(), std::make_move_iterator(queued->begin()), std::make_move_iterator(queued->end()));
  }
  sort_vault_entries(entries);
  co_return entries;
}

asio::awaitable<CoreResult<VaultEntry>> set_vault_message_pinned(std::shared_ptr<core::AppState> state,
                                                                 std::string id, bool pinned, std::string user_id) {
  // Another device may have edited the entry since the last listing: the pin re-seals the
  // cached content, so the cache is brought up to the service's copy first.
  auto sync_call = sync_vault_cache(state, user_id);
  if (auto synced = co_await std::move(sync_call); !synced)
    core::diag_logf("[vault] sync before the pin of {} failed, pinning the cached entry: {}", id,
                    synced.error().display());
  auto lookup_call = cached_entry(state, id);
  auto entry = co_await std::move(lookup_call);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Only the flag changes on the cached copy; the content is sealed again as it stands there. That
  // is why a stale cache row would write old text back over a newer edit, and why the sync comes
  // first.
  entry->pinned = pinned;
  auto save_call = save_changed_entry(state, std::move(user_id), *entry);
  if (auto saved = co_await std::move(save_call); !saved) co_return std::unexpected(std::move(saved.error()));
  auto write_call = write_changed_entry(state, std::move(*entry));
  co_return co_await std::move(write_call);
}

asio::awaitable<CoreResult<VaultEntry>> edit_vault_message(std::shared_ptr<core::AppState> state, std::string id,
                                                           std::string new_content, std::string user_id) {
  // Checked before anything is read or sent, so a blank edit leaves the entry and its files as
  // they are.
  if (messages::is_blank_text(new_content))
    co_return std::unexpected(CoreError::user(core::CoreErrorCode::VaultEntryEmpty));
  auto lookup_call = cached_entry(state, id);
  auto entry = co_await std::move(lookup_call);
  if (!entry) co_return std::unexpected(std::move(entry.error()));
  // Has to run while the cache row still holds the old content, because that is where the entry's
  // previous files are read from. After the row is rewritten, the dropped files could no longer be
  // found. new_content is copied into the call and moved only afterwards.
  auto orphans_call = collect_orphaned_vault_attachments(state, id, new_content);
  auto orphans = co_await std::move(orphans_call);
  if (!orphans) co_return std::unexpected(std::move(orphans.error()));
  entry->content = std::move(new_content);
  auto save_call = save_changed_entry(state, user_id, *entry);
  if (auto saved = co_await std::move(save_call); !saved) co_return std::unexpected(std::move(saved.error()));
  // The files the edit dropped go only once the service holds the edit.
  auto release_call = release_all(state, user_id, *orphans);
  co_await std::move(release_call);
  auto write_call = write_changed_entry(state, std::move(*entry));
  co_return co_await std::move(write_call);
}

asio::awaitable<CoreResult<void>> delete_vault_message(std::shared_ptr<core::AppState> state, std::string id,
                                                       std::string user_id) {
  // The entry's files are known only from its cache row, so they are collected before the row is
  // deleted. An id without a cache row gives an empty list, and the delete still goes to the
  // service.
  auto orphans_call = collect_orphaned_vault_attachments(state, id, std::nullopt);
  auto orphans = co_await std::move(orphans_call);
  if (!orphans) co_return std::unexpected(std::move(orphans.error()));
  auto delete_call = core::ds_delete_vault_entry(state, core::VaultDeleteRequest{.id = id, .user_id = user_id});
  if (auto deleted = co_await std::move(delete_call); !deleted) co_return std::unexpected(std::move(deleted.error()));
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    if (auto removed = delete_vault_cache_entry(*slot.connection, id); !removed)
      co_return std::unexpected(std::move(removed.error()));
  }
  auto release_call = release_all(state, user_id, *orphans);
  co_await std::move(release_call);
  co_return CoreResult<void>{};
}

// Finds the files of one entry that nothing else in the cache refers to. Say the entry has h1, h2
// and h3, another entry uses h2 and the replacement text keeps h3: in_use becomes h2 and h3, and
// h1 is returned. Without a replacement, as for a delete, h3 is returned too.
asio::awaitable<CoreResult<std::vector<messages::AttachmentRef>>> collect_orphaned_vault_attachments(
    std::shared_ptr<core::AppState> state, std::string entry_id, std::optional<std::string> replacement) {
  std::vector<VaultEntry> cached;
  {
    auto& slot = *state->db();
    auto turn = co_await slot.mutex.lock();
    if (!slot.connection) co_return std::unexpected(not_signed_in());
    auto rows = read_vault_cache(*slot.connection);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    cached = std::move(*rows);
  }
  std::set<std::string> in_use;
  std::vector<messages::AttachmentRef> own;
  for (const auto& entry : cached) {
    auto refs = messages::attachment_refs_from_content(entry.content);
    // The entry's own files must stay out of in_use; otherwise each would count as used by the
    // entry itself and nothing would ever be released.
    if (entry.id == entry_id) {
      own = std::move(refs);
      continue;
    }
    for (auto& ref : refs) in_use.insert(std::move(ref.hash));
  }
  if (replacement)
    for (auto& ref : messages::attachment_refs_from_content(*replacement)) in_use.insert(std::move(ref.hash));
  std::erase_if(own, [&](const messages::AttachmentRef& ref) { return in_use.contains(ref.hash); });
  co_return own;
}

asio::awaitable<void> release_vault_attachment(std::shared_ptr<core::AppState> state, std::string user_id,
                                               messages::AttachmentRef ref) {
  auto collect_call =
      core::ds_delete_attachment(state, core::AttachmentDeleteRequest{.content_hash = ref.hash, .message_id = std::nullopt});
  // A failed request is only logged, and the local copies are evicted either way.
  if (auto collected = co_await std::move(collect_call); !collected)
    core::diag_logf("[vault] failed to ask the DS to collect attachment {}: {}", ref.hash, collected.error().display());
  evict_cached_media(*state, user_id, ref.hash);
}

void evict_cached_media(core::AppState& state, std::string_view user_id, std::string_view content_hash) {
  // The hash becomes part of a file name below, so anything but the two known forms ends the call
  // before a path is built.
  if (!is_cacheable_hash(content_hash)) return;
  const auto root = core::media_cache_dir(state.process().startup());
  if (!root || !is_cache_folder_name(user_id)) return;
  const std::filesystem::path folder = *root / std::string(user_id);
  // One cached copy per stored form of the file; only regular files are removed, never what
  // a link there points at.
  for (const auto ext : kMediaCacheExtensions) {
    // For a user "u1" and a hash H this tries u1/H.png.enc, u1/H.jpg.enc and so on below the cache
    // root. A prefixed hash keeps its prefix in the name.
    const auto file = folder / fmt::format("{}.{}.enc", content_hash, ext);
    std::error_code error;
    // symlink_status looks at the link itself, where status would follow it to its target. A name
    // that does not exist is not a regular file either, so it is skipped here without an error.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) continue;
    if (!std::filesystem::remove(file, error) || error) return;
  }
}

}  // namespace venlox::engine::vault
