/*
 * Reads, writes and deletes byte values in the mls_kv table, each addressed by a scope and a key.
 * Two helpers hold the SQL for reading and replacing, and the public calls differ in the scope and
 * key they bind. Callers pass their own scope, while the library calls bind the zero-length BLOB,
 * which SQLite holds unequal to an empty text.
 */
#include "venlox/core/db/mls_kv.hpp"

namespace venlox::core::db {

namespace {

// Bound as a BLOB of length zero, never as NULL or TEXT.
const SqlValue kLibraryScope = Blob{};

CoreResult<std::optional<crypto::Bytes>> select_value(Connection& db, const SqlValue& scope, const SqlValue& key) {
  auto stmt = db.prepare("SELECT value FROM mls_kv WHERE scope = ?1 AND key = ?2", {scope, key});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  // A key with no row is a success holding an empty optional, so callers can tell it from a
  // database error.
  if (!*row) return std::optional<crypto::Bytes>{};
  auto value = stmt->bytes(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<crypto::Bytes>(std::move(*value));
}

CoreResult<void> replace_value(Connection& db, const SqlValue& scope, const SqlValue& key, crypto::ByteView value) {
  // OR REPLACE acts only on a uniqueness conflict, so overwriting relies on the table being unique
  // over scope and key; otherwise a second put would add a row.
  auto done = db.execute("INSERT OR REPLACE INTO mls_kv (scope, key, value) VALUES (?1, ?2, ?3)",
                         {scope, key, Blob{value}});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace

CoreResult<std::optional<crypto::Bytes>> mls_kv_get(Connection& db, std::string_view scope, SqlValue key) {
  return select_value(db, scope, key);
}

CoreResult<std::optional<crypto::SecretBytes>> mls_kv_get_secret(Connection& db, std::string_view scope, SqlValue key) {
  auto value = mls_kv_get(db, scope, key);
  if (!value) return std::unexpected(std::move(value.error()));
  // Must come before the double dereference below, which needs a row to have been found.
  if (!*value) return std::optional<crypto::SecretBytes>{};
  // The read vector is exactly sized, so adopting it leaves no unwiped copy behind.
  return std::optional<crypto::SecretBytes>(crypto::SecretBytes::adopt(std::move(**value)));
}

CoreResult<void> mls_kv_put(Connection& db, std::string_view scope, SqlValue key, crypto::ByteView value) {
  return replace_value(db, scope, key, value);
}

CoreResult<std::optional<crypto::Bytes>> mls_kv_library_get(Connection& db, crypto::ByteView row_key) {
  return select_value(db, kLibraryScope, Blob{row_key});
}

CoreResult<void> mls_kv_library_put(Connection& db, crypto::ByteView row_key, crypto::ByteView value) {
  return replace_value(db, kLibraryScope, Blob{row_key}, value);
}

// Deleting a key that has no row also succeeds, and the result does not tell the two apart.
CoreResult<void> mls_kv_library_delete(Connection& db, crypto::ByteView row_key) {
  auto done = db.execute("DELETE FROM mls_kv WHERE scope = ?1 AND key = ?2", {kLibraryScope, Blob{row_key}});
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace venlox::core::db
