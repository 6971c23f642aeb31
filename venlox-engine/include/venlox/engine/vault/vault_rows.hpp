#pragma once
// The vault's rows in the account database: `vault_entry_cache`, the decrypted copy of the
// entries the delivery service holds, and `vault_outbox`, new entries waiting to be saved
// (their files wait as outbox_attachment rows under the entry id). Plain statements over
// one open connection; the callers hold the database slot.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/engine/vault/vault_entry.hpp"

namespace venlox::engine::vault {

// Insert, or overwrite content, pinned, created_at and updated_at of the same id. Errors:
// "vault cache upsert: <database error>".
core::CoreResult<void> upsert_vault_cache_entry(core::db::Connection& db, const VaultEntry& entry);

// One cache row; none without one. Errors: "vault cache lookup: <database error>".
core::CoreResult<std::optional<VaultEntry>> load_vault_entry(core::db::Connection& db, std::string_view id);

// Every cache row, by created_at then id. Errors: "vault cache prepare: ..." and
// "vault cache row: ...".
core::CoreResult<std::vector<VaultEntry>> read_vault_cache(core::db::Connection& db);

// Removes every cache row whose id is not kept; the kept ids travel as one JSON array, so
// the statement has one parameter however large the vault. Errors: "vault cache prune: ...".
core::CoreResult<void> prune_vault_cache(core::db::Connection& db, const std::vector<std::string>& kept_ids);

// "vault cache delete: <database error>"
core::CoreResult<void> delete_vault_cache_entry(core::db::Connection& db, std::string_view id);

struct QueuedVaultRow {
  std::string content;
  std::string created_at;
  std::string send_state;
};
core::CoreResult<std::optional<QueuedVaultRow>> load_queued_vault_row(core::db::Connection& db, std::string_view id);

// Every queued entry with its send_state, pinned false and updated_at = created_at, by
// created_at then id.
core::CoreResult<std::vector<VaultEntry>> read_vault_outbox(core::db::Connection& db);

// The queued ids a drain takes: 'pending' and 'failed', by created_at then id.
core::CoreResult<std::vector<std::string>> list_pending_vault_ids(core::db::Connection& db);

// INSERT OR IGNORE of a 'pending' row.
core::CoreResult<void> insert_queued_vault_row(core::db::Connection& db, std::string_view id, std::string_view content,
                                               std::string_view created_at);

core::CoreResult<void> set_vault_send_state(core::db::Connection& db, std::string_view id, std::string_view state);

// In one transaction: the queued row takes its final content and its staged files go.
core::CoreResult<void> store_uploaded_vault_content(core::db::Connection& db, std::string_view id,
                                                    std::string_view content);

// In one transaction: the saved entry enters the cache and leaves the queue.
core::CoreResult<void> commit_saved_vault_entry(core::db::Connection& db, const VaultEntry& entry);

// In one transaction: the queued row and its staged files go; whether a row was queued.
core::CoreResult<bool> discard_queued_vault_row(core::db::Connection& db, std::string_view id);

}  // namespace venlox::engine::vault
