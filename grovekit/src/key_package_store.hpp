#pragma once
// This device's own key packages in storage: each bundle (key package and its two
// private keys) is a "KeyPackage" row keyed by the key package's reference, written as
// the record {"value": reference}. Joining by welcome reads the row and, unless the key
// package is a last-resort one, deletes it.
#include <optional>
#include <string>

#include "grovekit/key_package.hpp"
#include "grovekit/stored_json.hpp"

namespace grovekit {

inline constexpr std::string_view kKeyPackageLabel = "KeyPackage";

// The row's key text: {"value":{"vec":[...]}}.
std::string key_package_storage_key(ByteView reference);

StorageResult<void> write_key_package_bundle(StorageProvider& storage, ByteView reference,
                                             const KeyPackageBundle& bundle);
// None when no row is stored under the reference.
StorageResult<std::optional<KeyPackageBundle>> read_key_package_bundle(StorageProvider& storage, ByteView reference);
StorageResult<void> delete_key_package_bundle(StorageProvider& storage, ByteView reference);

bool is_last_resort(const KeyPackage& kp);

}  // namespace grovekit
