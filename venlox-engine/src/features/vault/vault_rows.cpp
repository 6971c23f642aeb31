/*
 * Keeps vault entries in two SQLite tables: vault_entry_cache for saved entries and vault_outbox
 * for rows still to be sent. A queued row enters through insert_queued_vault_row, changes its
 * send_state while it waits, and leaves either into the cache through commit_saved_vault_entry or
 * for good through discard_queued_vault_row. Attachment rows in outbox_attachment point at the
 * queued row by its id and are removed with it or once its content is replaced. Changes that span
 * two statements run in a savepoint. Errors from the cache functions carry a prefix naming the
 * step, while errors from statements on the outbox pass through unchanged.
 */
#include "venlox/engine/vault/vault_rows.hpp"

#include <fmt/format.h>

#include "venlox/core/db/savepoint.hpp"
#include "engine_common.hpp"

namespace venlox::engine::vault {

namespace {

using core::CoreError;
using core::CoreResult;
using core::db::Connection;

// Only the display text of the incoming error survives: the result is a plain message error,
// whatever kind came in.
CoreError vault_prefixed(std::string_view prefix, const CoreError& error) {
  return CoreError::message(fmt::format("{}: {}", prefix, error.display()));
}

// The five cache columns of the current row, in SELECT order.
CoreResult<VaultEntry> cache_row(const core::db::Statement& statement) {
  // The indexes follow the column list in kCacheColumns, so a column added or moved there must be
  // changed here too.
  auto id = statement.text(0);
  auto content = statement.text(1);
  auto pinned = statement.integer(2);
  auto created_at = statement.text(3);
  auto updated_at = statement.text(4);
  // A column that was read gives a null pointer, a failed one the address of its error. The loop
  // therefore reports the first failure in column order, and the values below are taken only when
  // all five are present.
  for (const CoreError* failed : {id ? nullptr : &id.error(), content ? nullptr : &content.error(),
                                  pinned ? nullptr : &pinned.error(), created_at ? nullptr : &created_at.error(),
                                  updated_at ? nullptr : &updated_at.error()}) {
    if (failed) return std::unexpected(*failed);
  }
  // Any nonzero integer counts as pinned. send_state is not set here, because the cache has no
  // such column.
  return VaultEntry{.id = std::move(*id),
                    .content = std::move(*content),
                    .pinned = *pinned != 0,
                    .created_at = std::move(*created_at),
                    .updated_at = std::move(*updated_at)};
}

// Ends right after the table name so that each reader can append its own WHERE or ORDER BY.
constexpr std::string_view kCacheColumns = "SELECT id, content, pinned, created_at, updated_at FROM vault_entry_cache";

}  // namespace

// A row with the same id has its other four columns replaced, created_at included. The two
// updated_at values are not compared, so the last call wins even when its entry is the older one.
CoreResult<void> upsert_vault_cache_entry(Connection& db, const VaultEntry& entry) {
  auto r = db.execute(
      "INSERT INTO vault_entry_cache (id, content, pinned, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) ON "
      "CONFLICT(id) DO UPDATE SET content = excluded.content, pinned = excluded.pinned, created_at = "
      "excluded.created_at, updated_at = excluded.updated_at",
      {std::string_view(entry.id), std::string_view(entry.content), std::int64_t{entry.pinned ? 1 : 0},
       std::string_view(entry.created_at), std::string_view(entry.updated_at)});
  if (!r) return std::unexpected(vault_prefixed("vault cache upsert", r.error()));
  return {};
}

CoreResult<std::optional<VaultEntry>> load_vault_entry(Connection& db, std::string_view id) {
  auto statement = db.prepare(fmt::format("{} WHERE id = ?1", kCacheColumns), {id});
  if (!statement) return std::unexpected(vault_prefixed("vault cache lookup", statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(vault_prefixed("vault cache lookup", row.error()));
  // An unknown id is a success with an empty optional, which keeps "not cached" apart from a
  // failed query.
  if (!*row) return std::nullopt;
  auto entry = cache_row(*statement);
  if (!entry) return std::unexpected(vault_prefixed("vault cache lookup", entry.error()));
  return std::move(*entry);
}

CoreResult<std::vector<VaultEntry>> read_vault_cache(Connection& db) {
  // The id breaks ties between equal created_at values, so repeated reads give the same order.
  auto statement = db.prepare(fmt::format("{} ORDER BY created_at ASC, id ASC", kCacheColumns));
  if (!statement) return std::unexpected(vault_prefixed("vault cache prepare", statement.error()));
  std::vector<VaultEntry> out;
  while (true) {
    auto row = statement->step();
    // A failure part way drops the rows gathered so far: the caller gets the whole cache or an
    // error, not a shortened list.
    if (!row) return std::unexpected(vault_prefixed("vault cache row", row.error()));
    if (!*row) return out;
    auto entry = cache_row(*statement);
    if (!entry) return std::unexpected(vault_prefixed("vault cache row", entry.error()));
    out.push_back(std::move(*entry));
  }
}

CoreResult<void> prune_vault_cache(Connection& db, const std::vector<std::string>& kept_ids) {
  CoreResult<std::int64_t> r = 0;
  // An empty list means that nothing is kept and clears the whole cache, so a caller must not pass
  // one to say that the ids are unknown.
  if (kept_ids.empty()) {
    r = db.execute("DELETE FROM vault_entry_cache");
  } else {
    // All ids travel as one JSON array in a single bound parameter, so the statement stays the
    // same for any number of them: ["a","b"] becomes two rows through json_each, and every cached
    // id other than a and b is deleted. The string is a named local because the parameter is only
    // a view of it.
    const std::string kept = nlohmann::json(kept_ids).dump();
    r = db.execute("DELETE FROM vault_entry_cache WHERE id NOT IN (SELECT value FROM json_each(?1))",
                   {std::string_view(kept)});
  }
  if (!r) return std::unexpected(vault_prefixed("vault cache prune", r.error()));
  return {};
}

// The number of deleted rows is not looked at, so deleting an id that is not cached succeeds as
// well.
CoreResult<void> delete_vault_cache_entry(Connection& db, std::string_view id) {
  auto r = db.execute("DELETE FROM vault_entry_cache WHERE id = ?1", {id});
  if (!r) return std::unexpected(vault_prefixed("vault cache delete", r.error()));
  return {};
}

// Answers an empty optional when no row has the id. Each column is checked before the next is
// read, so the first failure is the one returned.
CoreResult<std::optional<QueuedVaultRow>> load_queued_vault_row(Connection& db, std::string_view id) {
  auto statement = db.prepare("SELECT content, created_at, send_state FROM vault_outbox WHERE id = ?1", {id});
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  auto content = statement->text(0);
  if (!content) return std::unexpected(std::move(content.error()));
  auto created_at = statement->text(1);
  if (!created_at) return std::unexpected(std::move(created_at.error()));
  auto send_state = statement->text(2);
  if (!send_state) return std::unexpected(std::move(send_state.error()));
  return QueuedVaultRow{.content = std::move(*content), .created_at = std::move(*created_at),
                        .send_state = std::move(*send_state)};
}

CoreResult<std::vector<VaultEntry>> read_vault_outbox(Connection& db) {
  auto statement = db.prepare("SELECT id, content, created_at, send_state FROM vault_outbox ORDER BY created_at, id");
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<VaultEntry> out;
  while (true) {
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    auto id = statement->text(0);
    auto content = statement->text(1);
    auto created_at = statement->text(2);
    auto send_state = statement->text(3);
    for (const CoreError* failed : {id ? nullptr : &id.error(), content ? nullptr : &content.error(),
                                    created_at ? nullptr : &created_at.error(),
                                    send_state ? nullptr : &send_state.error()}) {
      if (failed) return std::unexpected(*failed);
    }
    // The outbox query yields no pin and no update time, so a queued entry shows as unpinned and
    // as updated when it was created. created_at is copied because it fills two fields, while the
    // other texts can be moved.
    out.push_back(VaultEntry{.id = std::move(*id),
                             .content = std::move(*content),
                             .pinned = false,
                             .created_at = *created_at,
                             .updated_at = *created_at,
                             .send_state = std::move(*send_state)});
  }
}

CoreResult<std::vector<std::string>> list_pending_vault_ids(Connection& db) {
  // A failed row is listed beside the pending ones, oldest first. A row in any other state stays
  // out until set_vault_send_state puts it back into one of these two.
  return query_texts(db, "SELECT id FROM vault_outbox WHERE send_state IN ('pending', 'failed') ORDER BY created_at, id");
}

CoreResult<void> insert_queued_vault_row(Connection& db, std::string_view id, std::string_view content,
                                         std::string_view created_at) {
  // A row that clashes with a unique key is skipped without an error. Queuing an id again thus
  // keeps the stored content and send_state: a row at 'failed' stays 'failed', and the caller
  // still sees success.
  auto r = db.execute(
      "INSERT OR IGNORE INTO vault_outbox (id, content, created_at, send_state) VALUES (?1, ?2, ?3, 'pending')",
      {id, content, created_at});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The state is written as given, without a check against known names, and list_pending_vault_ids
// matches the exact spelling. An id that is not queued changes nothing and still succeeds.
CoreResult<void> set_vault_send_state(Connection& db, std::string_view id, std::string_view state) {
  auto r = db.execute("UPDATE vault_outbox SET send_state = ?1 WHERE id = ?2", {state, id});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

CoreResult<void> store_uploaded_vault_content(Connection& db, std::string_view id, std::string_view content) {
  // The new content and the removal of the attachment rows belong together, so commit is reached
  // only after both statements succeeded. Each early return leaves the savepoint uncommitted.
  auto tx = core::db::Savepoint::begin(db, "vault_uploaded_content");
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = db.execute("UPDATE vault_outbox SET content = ?1 WHERE id = ?2", {content, id}); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = db.execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {id}); !r)
    return std::unexpected(std::move(r.error()));
  return tx->commit();
}

CoreResult<void> commit_saved_vault_entry(Connection& db, const VaultEntry& entry) {
  // Both writes share one savepoint: the upsert alone would leave the entry in the cache and the
  // outbox at once, the delete alone would lose it. entry.id has to be the id the row was queued
  // under, or the queued row stays behind.
  auto tx = core::db::Savepoint::begin(db, "vault_saved_entry");
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = upsert_vault_cache_entry(db, entry); !r) return r;
  if (auto r = db.execute("DELETE FROM vault_outbox WHERE id = ?1", {std::string_view(entry.id)}); !r)
    return std::unexpected(std::move(r.error()));
  return tx->commit();
}

CoreResult<bool> discard_queued_vault_row(Connection& db, std::string_view id) {
  auto tx = core::db::Savepoint::begin(db, "vault_discard");
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = db.execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {id}); !r)
    return std::unexpected(std::move(r.error()));
  auto removed = db.execute("DELETE FROM vault_outbox WHERE id = ?1", {id});
  if (!removed) return std::unexpected(std::move(removed.error()));
  // The commit is checked before the answer, so a removal that could not be committed is reported
  // as an error and not as true.
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  // Only the outbox row counts, not its attachments: an id that is not queued removes 0 rows and
  // answers false.
  return *removed > 0;
}

}  // namespace venlox::engine::vault
