/*
 * Keeps key package bundles as JSON text in a StorageProvider, one row per reference. Writing,
 * reading and deleting all build the row key through key_package_storage_key, so changing its text
 * would leave earlier rows out of reach. Failures come back as storage errors: JSON ones from
 * encoding or decoding the bundle, provider ones from the storage call.
 */
#include "key_package_store.hpp"

#include "grovekit/persistence.hpp"
#include "stored_proposals.hpp"

namespace grovekit {

std::string key_package_storage_key(ByteView reference) {
  JsonOut out;
  write_proposal_ref_json(out, reference);  // a key package reference is a hash reference too
  return std::string(out.view());
}

StorageResult<void> write_key_package_bundle(StorageProvider& storage, ByteView reference,
                                             const KeyPackageBundle& bundle) {
  auto text = write_key_package_bundle_text(bundle);
  if (!text) return std::unexpected(MlsStorageError::json(text.error()));
  auto written = storage.put(kKeyPackageLabel, venlox::crypto::as_bytes(key_package_storage_key(reference)), text->view());
  if (!written) return std::unexpected(provider_error(written.error()));
  return {};
}

StorageResult<std::optional<KeyPackageBundle>> read_key_package_bundle(StorageProvider& storage, ByteView reference) {
  auto value = storage.get(kKeyPackageLabel, venlox::crypto::as_bytes(key_package_storage_key(reference)));
  if (!value) return std::unexpected(provider_error(value.error()));
  // A missing row is a success holding an empty optional, so callers test both the result and the
  // optional inside it.
  if (!*value) return std::optional<KeyPackageBundle>{};
  // The row holds private keys: keep its bytes in a buffer that wipes itself.
  const Secret held = Secret::adopt(std::move(**value));
  // This view points into `held`, so parsing has to finish while `held` is alive.
  const std::string_view text(reinterpret_cast<const char*>(held.view().data()), held.size());
  auto bundle = read_key_package_bundle_text(text);
  if (!bundle) return std::unexpected(MlsStorageError::json(bundle.error()));
  return std::optional<KeyPackageBundle>(std::move(*bundle));
}

StorageResult<void> delete_key_package_bundle(StorageProvider& storage, ByteView reference) {
  auto removed = storage.remove(kKeyPackageLabel, venlox::crypto::as_bytes(key_package_storage_key(reference)));
  if (!removed) return std::unexpected(provider_error(removed.error()));
  return {};
}

// The extension's presence in the key package's own list decides; the leaf node's extensions are
// not looked at.
bool is_last_resort(const KeyPackage& kp) {
  return find_extension(kp.tbs.extensions, ExtensionType::kLastResort) != nullptr;
}

}  // namespace grovekit
