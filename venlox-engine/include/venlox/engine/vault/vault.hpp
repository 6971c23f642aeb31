#pragma once
// The vault's operations over the delivery service and the local cache. The service's copy
// is the reference: a listing replaces the cache from it (entries that do not open on this
// build are logged and keep their earlier cached copy), and serves the cache plus the queue
// when the service cannot be reached. Changes go to the service first and to the cache only
// once it took them; an edit or a delete frees the files no other cached entry names.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "venlox/core/error.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/core/state.hpp"
#include "venlox/engine/messages/attachment_refs.hpp"
#include "venlox/engine/vault/vault_entry.hpp"

namespace venlox::engine::vault {

// Seals {"v", "body", "pinned"} under the user's vault key and posts it to /v1/vault/save
// with the body's attachment hashes. The seed copy is wiped when the save ends.
core::asio::awaitable<core::CoreResult<void>> save_vault_entry(std::shared_ptr<core::AppState> state,
                                                               std::string user_id, std::string entry_id,
                                                               VaultEntryPlain plain, std::string created_at);

// Fetches the service's entries, opens them and replaces the cache with them.
core::asio::awaitable<core::CoreResult<void>> sync_vault_cache(std::shared_ptr<core::AppState> state,
                                                               std::string user_id);

// Syncs (a failure is logged and the cache served), then the cached and the queued entries
// in one list by created_at then id.
core::asio::awaitable<core::CoreResult<std::vector<VaultEntry>>> list_vault_messages(
    std::shared_ptr<core::AppState> state, std::string user_id);

// The pin re-seals the content and flag of this device's cache; it syncs first (a failure
// is logged) so it never writes back an entry older than the service's.
core::asio::awaitable<core::CoreResult<VaultEntry>> set_vault_message_pinned(std::shared_ptr<core::AppState> state,
                                                                             std::string id, bool pinned,
                                                                             std::string user_id);
core::asio::awaitable<core::CoreResult<VaultEntry>> edit_vault_message(std::shared_ptr<core::AppState> state,
                                                                       std::string id, std::string new_content,
                                                                       std::string user_id);
core::asio::awaitable<core::CoreResult<void>> delete_vault_message(std::shared_ptr<core::AppState> state,
                                                                   std::string id, std::string user_id);

// The entry's attachment references whose hash no other cached entry (nor the replacement
// content) names, in "_att" order.
core::asio::awaitable<core::CoreResult<std::vector<messages::AttachmentRef>>> collect_orphaned_vault_attachments(
    std::shared_ptr<core::AppState> state, std::string entry_id, std::optional<std::string> replacement);

// Asks the service to collect the file (a failure is logged) and removes this device's
// media-cache copies of it. Never fails.
core::asio::awaitable<void> release_vault_attachment(std::shared_ptr<core::AppState> state, std::string user_id,
                                                     messages::AttachmentRef ref);

// Removes the "<hash>.<ext>.enc" copies in the user's media-cache folder; a hash or user id
// of the wrong form, or no cache folder, removes nothing.
void evict_cached_media(core::AppState& state, std::string_view user_id, std::string_view content_hash);

}  // namespace venlox::engine::vault
