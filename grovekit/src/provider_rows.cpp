// The "KeyPackage" and "Psk" rows as any provider that keeps rows through put and get
// stores and reads them.
#include "grovekit/key_package.hpp"
#include "grovekit/storage.hpp"
#include "key_package_store.hpp"
#include "stored_proposals.hpp"

namespace grovekit {

namespace {

constexpr std::string_view kPskLabel = "Psk";
constexpr FieldShape kBundleRowFields[] = {{"secret"}};
constexpr FieldShape kSecretRowFields[] = {{"value"}};

JsonResult<Secret> read_psk_bundle_json(JsonIn& in) {
  Secret secret;
  GK_CHECK(read_record(in, RecordShape{"PskBundle", kBundleRowFields}, [&](std::size_t) -> JsonResult<void> {
    return read_record(in, RecordShape{"Secret", kSecretRowFields},
                       [&](std::size_t) { return assign_to(secret, read_secret_vl_bytes(in)); });
  }));
  return secret;
}

}  // namespace

std::expected<void, StorageError> put_key_package_row(StorageProvider& storage, ByteView reference,
                                                      const KeyPackageBundle& bundle) {
  if (auto written = write_key_package_bundle(storage, reference, bundle); !written)
    return std::unexpected(StorageError{written.error().text()});
  return {};
}

std::expected<std::optional<Secret>, StorageError> get_psk_row(StorageProvider& storage, const PreSharedKeyId& id) {
  JsonOut key;
  write_pre_shared_key_id_json(key, id);
  if (key.error()) return std::unexpected(StorageError{key.error()->message});
  auto value = storage.get(kPskLabel, venlox::crypto::as_bytes(key.view()));
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value) return std::optional<Secret>{};
  // The row holds the key itself: its bytes stay in a buffer that wipes itself.
  const Secret held = Secret::adopt(std::move(**value));
  const std::string_view text(reinterpret_cast<const char*>(held.view().data()), held.size());
  auto secret = read_whole<Secret>(text, read_psk_bundle_json);
  if (!secret) return std::unexpected(StorageError{secret.error().message});
  return std::optional<Secret>(std::move(*secret));
}

}  // namespace grovekit
