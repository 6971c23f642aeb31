/*
 * Exports secrets of one fixed size from a group's current epoch, and builds random key records
 * that end in two numbers.
 */
#include "venlox/engine/mls/group_secret_export.hpp"

#include "venlox/crypto/random.hpp"

namespace venlox::engine::mls {

std::expected<crypto::SecretBytes, grovekit::EpochExportError> mls_export_secret(const grovekit::MlsGroup& group,
                                                                                std::string_view label,
                                                                                crypto::ByteView context) {
  return grovekit::export_secret(group, label, context, kExportedSecretSize);
}

core::CoreResult<crypto::Bytes> seeded_key_record(std::uint64_t first, std::uint64_t second) {
  crypto::SecretBytes fresh(32);
  if (!crypto::random_fill(fresh.span()))
    return std::unexpected(core::CoreError::crypto("the random source failed while seeding a key record"));
  // The record is 32 random bytes, then `first` and `second` as eight bytes each, high byte first:
  // 258 becomes six zero bytes, 01, 02. That makes 48 bytes.
  crypto::Bytes record;
  record.reserve(kSeededKeyRecordSize);
  record.insert(record.end(), fresh.view().begin(), fresh.view().end());
  for (std::uint64_t n : {first, second})
    for (int shift = 56; shift >= 0; shift -= 8) record.push_back(static_cast<std::uint8_t>(n >> shift));
  return record;
}

}  // namespace venlox::engine::mls
