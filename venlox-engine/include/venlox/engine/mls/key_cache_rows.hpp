#pragma once
// The device's own copies of a conversation's pin key and file-key ring, each with the
// (generation, epoch) at which this device last published a wrap of it, and for the ring
// the position from which a rotation is owed. Rows appear once the pins and attachments
// sides keep keys here; until then every read finds none.
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::mls {

struct PinKeyCacheRow {
  crypto::SecretBytes kpin;
  core::GroupPosition wrapped;
};

struct FileKeyCacheRow {
  crypto::SecretBytes keyring;  // 48-byte entries: a key and the big-endian position it was added at
  core::GroupPosition wrapped;
  std::optional<core::GroupPosition> rotation_owed;
};

core::CoreResult<std::optional<PinKeyCacheRow>> load_cached_pin_key(core::db::Connection& db,
                                                                    std::string_view conversation_id);
core::CoreResult<std::optional<FileKeyCacheRow>> read_file_key_cache(core::db::Connection& db,
                                                                     std::string_view conversation_id);
// Never replaces a ring with a shorter one.
core::CoreResult<void> write_file_key_cache(core::db::Connection& db, std::string_view conversation_id,
                                            crypto::ByteView keyring, core::GroupPosition wrapped);

}  // namespace venlox::engine::mls
