#pragma once
// The storage provider the library writes its state through. The program implements
// it over its encrypted database (and owns the stored JSON forms); tests use the
// in-memory provider.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "grovekit/ciphersuite.hpp"

namespace grovekit {

struct KeyPackageBundle;
struct PreSharedKeyId;

struct StorageError {
  std::string message;
};

class StorageProvider {
 public:
  virtual ~StorageProvider() = default;
  // Files a key package bundle under the label "KeyPackage", keyed by its reference.
  virtual std::expected<void, StorageError> write_key_package(ByteView reference, const KeyPackageBundle& bundle) = 0;
  // The value of an external pre-shared key stored under the label "Psk"; none when absent.
  virtual std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId& id) = 0;

  // Group state rows: a value under a label and key bytes (the JSON text of the value's
  // identifier). A provider that keeps no group state refuses them.
  virtual std::expected<void, StorageError> put(std::string_view label, ByteView key, ByteView value);
  virtual std::expected<std::optional<Bytes>, StorageError> get(std::string_view label, ByteView key);
  // Deleting a row that does not exist succeeds.
  virtual std::expected<void, StorageError> remove(std::string_view label, ByteView key);

  // One group operation's writes as one unit: after a failure inside it the provider
  // rolls every write of the unit back, so a crash or a full disk never leaves a group
  // half old and half new. The program's provider maps this onto an SQL savepoint.
  virtual std::expected<void, StorageError> begin_unit() { return {}; }
  virtual std::expected<void, StorageError> commit_unit() { return {}; }
  virtual void rollback_unit() {}
};

// The provider's row key: the label, the key bytes, then the storage format version 1
// as a big-endian 16-bit number.
Bytes mls_kv_key(std::string_view label, ByteView key);

// The stored forms behind the two typed calls, for a provider that keeps every row through
// put and get: the "KeyPackage" row of a bundle, keyed by the JSON form of its reference,
// and the "Psk" row of an external pre-shared key ({"secret":{"value":{"vec":[...]}}}),
// keyed by the JSON form of its id. A provider's write_key_package and read_psk call them,
// so the library alone decides how those rows look.
std::expected<void, StorageError> put_key_package_row(StorageProvider& storage, ByteView reference,
                                                      const KeyPackageBundle& bundle);
std::expected<std::optional<Secret>, StorageError> get_psk_row(StorageProvider& storage, const PreSharedKeyId& id);

// Runs `operation` (returning std::expected<T, E>) inside one storage unit; a failure of
// the operation or of the unit's commit rolls the unit back. `to_error` turns a
// StorageError of the unit itself into E.
template <class F, class ToError>
auto run_as_unit(StorageProvider& storage, F&& operation, ToError&& to_error) -> decltype(operation()) {
  if (auto begun = storage.begin_unit(); !begun) return std::unexpected(to_error(begun.error()));
  auto result = operation();
  if (!result) {
    storage.rollback_unit();
    return result;
  }
  if (auto committed = storage.commit_unit(); !committed) {
    storage.rollback_unit();
    return std::unexpected(to_error(committed.error()));
  }
  return result;
}

}  // namespace grovekit
