#include "venlox/engine/mls/mls_kv_storage.hpp"

#include <string>

#include "venlox/core/db/mls_kv.hpp"

namespace venlox::engine::mls {

namespace {

constexpr std::string_view kUnitSavepoint = "mls_storage_unit";

// The database's failure as the library sees it: "sqlite: " and the database's own text.
std::unexpected<grovekit::StorageError> sqlite_failure(const core::CoreError& error) {
  return std::unexpected(grovekit::StorageError{"sqlite: " + error.text()});
}

}  // namespace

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
  units_.push_back(std::move(*unit));
  return {};
}

std::expected<void, grovekit::StorageError> MlsKvStorage::commit_unit() {
  if (units_.empty()) return std::unexpected(grovekit::StorageError{"no storage unit is open"});
  // A failed release leaves the unit open for the caller's rollback.
  if (auto released = units_.back().commit(); !released) return sqlite_failure(released.error());
  units_.pop_back();
  return {};
}

void MlsKvStorage::rollback_unit() {
  if (!units_.empty()) units_.pop_back();  // the guard rolls back as it goes
}

}  // namespace venlox::engine::mls
