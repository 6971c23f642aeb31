#pragma once
// Key material every current member of a conversation's group can compute and nobody else
// can: a 32-byte secret exported from the current epoch under a caller's label (file-key,
// pin-key and voice keys each use their own), and the fresh record a key ring is seeded with.
#include <cstdint>
#include <expected>
#include <string_view>

#include "grovekit/group.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

inline constexpr std::size_t kExportedSecretSize = 32;
inline constexpr std::size_t kSeededKeyRecordSize = 48;

// The MLS exporter of the current epoch with length 32; refused for a group this member
// has left.
std::expected<crypto::SecretBytes, grovekit::EpochExportError> mls_export_secret(const grovekit::MlsGroup& group,
                                                                                std::string_view label,
                                                                                crypto::ByteView context);

// 32 bytes from the operating system's random source, then `first` and `second` big-endian.
// A random source that fails is an error: no key may be seeded from anything less.
core::CoreResult<crypto::Bytes> seeded_key_record(std::uint64_t first, std::uint64_t second);

}  // namespace venlox::engine::mls
