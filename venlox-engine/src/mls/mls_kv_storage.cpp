/*
 * Serves as the MLS library's storage on top of the mls_kv table: label and key are joined into
 * one row key, and database errors are turned into the library's own error type. Storage units are
 * nested savepoints kept as a stack in units_, so each begin_unit needs a commit_unit or
 * rollback_unit, and these act on the innermost unit. Key packages and pre-shared keys go through
 * library helpers that are given this object as their store. Two free functions turn storage
 * errors into text.
 */
#include "venlox/engine/mls/mls_kv_storage.hpp"

#include <string>

#include <fmt/core.h>

#include "venlox/core/db/mls_kv.hpp"

namespace venlox::engine::mls {

namespace {

// Nested units share this name. SQLite matches a name to the most recent savepoint that bears it,
// which works only while units close innermost first.
constexpr std::string_view kUnitSavepoint = "mls_storage_unit";
constexpr std::string_view kSqlitePrefix = "sqlite: ";

// The database's failure as the library sees it: "sqlite: " and the database's own text.
std::unexpected<grovekit::StorageError> sqlite_failure(const core::CoreError& error) {
  return std::unexpected(grovekit::StorageError{std::string(kSqlitePrefix) + error.text()});
}

}  // namespace

// Rolls back the units still open. The explicit loop is needed because a vector does not promise
// to destroy its elements from back to front.
MlsKvStorage::~MlsKvStorage() {
  // Innermost first, as the savepoints were opened.
  while (!units_.empty()) units_.pop_back();
}

std::expected<void, grovekit::StorageError> MlsKvStorage::write_key_package(grovekit::ByteView reference,
                                                                            const grovekit::KeyPackageBundle& bundle) {
  return grovekit::put_key_package_row(*this, reference, bundle);
}

std::expected<std::optional<grovekit::Secret>, grovekit::StorageError> MlsKvStorage::read_psk(
    const grovekit::PreSharedKeyId& id) {
  return grovekit::get_psk_row(*this, id);
}

std::expected<void, grovekit::StorageError> MlsKvStorage::put(std::string_view label, grovekit::ByteView key,
                                                              grovekit::ByteView value) {
  const grovekit::Bytes row_key = grovekit::mls_kv_key(label, key);
  if (auto stored = core::db::mls_kv_library_put(db_, row_key, value); !stored) return sqlite_failure(stored.error());
  return {};
}

// A database failure comes back as an error, so it stays distinct from the optional answer of a
// lookup that worked.
std::expected<std::optional<grovekit::Bytes>, grovekit::StorageError> MlsKvStorage::get(std::string_view label,
                                                                                        grovekit::ByteView key) {
  const grovekit::Bytes row_key = grovekit::mls_kv_key(label, key);
  auto value = core::db::mls_kv_library_get(db_, row_key);
  if (!value) return sqlite_failure(value.error());
  return std::move(*value);
}

std::expected<void, grovekit::StorageError> MlsKvStorage::remove(std::string_view label, grovekit::ByteView key) {
  const grovekit::Bytes row_key = grovekit::mls_kv_key(label, key);
  if (auto removed = core::db::mls_kv_library_delete(db_, row_key); !removed) return sqlite_failure(removed.error());
  return {};
}

std::expected<void, grovekit::StorageError> MlsKvStorage::begin_unit() {
  auto unit = core::db::Savepoint::begin(db_, kUnitSavepoint);
  if (!unit) return sqlite_failure(unit.error());
  // The guard is stored only once the savepoint exists, so the stack never holds a unit that
  // failed to open.
  units_.push_back(std::move(*unit));
  return {};
}

std::expected<void, grovekit::StorageError> MlsKvStorage::commit_unit() {
  // A commit without a matching begin is an error, whereas rollback_unit quietly does nothing in
  // that case.
  if (units_.empty()) return std::unexpected(grovekit::StorageError{"no storage unit is open"});
  // A failed release leaves the unit open for the caller's rollback.
  if (auto released = units_.back().commit(); !released) return sqlite_failure(released.error());
  // The guard is dropped only after its commit succeeded, because dropping an uncommitted one
  // rolls it back.
  units_.pop_back();
  return {};
}

void MlsKvStorage::rollback_unit() {
  if (!units_.empty()) units_.pop_back();  // the guard rolls back as it goes
}

// The two layout kinds use the numeric value instead of the message: a value of 5 gives "unknown
// layout 0x05" or "5 byte(s) after the tree".
std::string mls_storage_error_text(const grovekit::MlsStorageError& error) {
  using Kind = grovekit::MlsStorageError::Kind;
  switch (error.kind) {
    case Kind::Sql:
      // The provider's failures already carry the prefix; a bare database text gets it.
      return error.message.starts_with(kSqlitePrefix) ? error.message : std::string(kSqlitePrefix) + error.message;
    case Kind::Json: return "json: " + error.message;
    case Kind::BinaryEncoding: return "tree row (compact encoding): " + error.message;
    case Kind::UnknownTreeLayout: return fmt::format("tree row: unknown layout 0x{:02x}", error.value);
    case Kind::TrailingTreeBytes: return fmt::format("tree row: {} byte(s) after the tree", error.value);
  }
  // Reached only when the kind is none of the values listed above.
  return error.message;
}

std::string mls_storage_error_diagnostic(const grovekit::MlsStorageError& error) {
  using Kind = grovekit::MlsStorageError::Kind;
  switch (error.kind) {
    case Kind::Sql: {
      std::string_view text = error.message;
      // The prefix is removed so that both forms give one result: "sqlite: locked" and "locked"
      // each become "Sqlite(locked)".
      if (text.starts_with(kSqlitePrefix)) text.remove_prefix(kSqlitePrefix.size());
      return fmt::format("Sqlite({})", text);
    }
    case Kind::Json: return fmt::format("Json({})", error.message);
    case Kind::BinaryEncoding: return fmt::format("CompactTree({})", error.message);
    case Kind::UnknownTreeLayout: return fmt::format("UnknownTreeLayout(0x{:02x})", error.value);
    case Kind::TrailingTreeBytes: return fmt::format("TrailingTreeBytes({})", error.value);
  }
  return error.message;
}

}  // namespace venlox::engine::mls
