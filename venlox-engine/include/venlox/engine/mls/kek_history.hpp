#pragma once
// The file-key encryption keys of the epochs a group leaves. A conversation's attachment
// key ring is wrapped under a key every member derives from the group at one epoch; the
// library keeps no exporter for a past epoch, so the device keeps each epoch's key right
// before the group moves on (or is forgotten), the newest 64 per group id.
#include <cstdint>
#include <optional>
#include <string_view>

#include "grovekit/group.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

inline constexpr std::string_view kFileKekLabel = "venlox-file-kek";
// The bytes of each exported file-key encryption key.
inline constexpr std::size_t kFileKekSize = 32;
inline constexpr std::size_t kKeptKeksPerGroup = 64;

// Keeps the key of the group's current epoch; a key already kept for that epoch stays.
// Never fails: a failure is logged and the caller's merge or deletion goes ahead.
void keep_epoch_kek(core::db::Connection& db, const grovekit::MlsGroup& group);

// The key kept for a group id text and epoch, or none (also when the read fails).
std::optional<crypto::SecretBytes> read_epoch_kek(core::db::Connection& db, std::string_view mls_group_id,
                                                  std::uint64_t epoch);

}  // namespace venlox::engine::mls
