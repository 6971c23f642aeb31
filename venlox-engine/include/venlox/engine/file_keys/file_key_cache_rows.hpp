#pragma once
// The device's own copy of a conversation's file-key ring, with the (generation, epoch) at which
// this device last knew a wrap of it to be stored and the position from which a rotation is
// owed. The row survives restarts, so an owed rotation survives a crash between the removal
// commit and the rotation.
#include <optional>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/mls_slots.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::engine::file_keys {

struct FileKeyCacheRow {
  crypto::SecretBytes keyring;  // 48-byte entries: a key and the big-endian position it was added at
  core::GroupPosition wrapped;
  std::optional<core::GroupPosition> rotation_owed;
};

// The row with a checked ring. Errors: "file key cache read: <database error>", or the
// ring's invalid-length error for a stored ring that is not whole entries.
core::CoreResult<std::optional<FileKeyCacheRow>> read_file_key_cache(core::db::Connection& db,
                                                                     std::string_view conversation_id);
// Inserts the row, or replaces its ring and wrapped mark when the new ring keeps every key
// (and its mark) the cached one holds: any other ring, shorter or not, leaves the row as it
// is (no error). The owed mark is never touched.
// Error: "file key cache write: <database error>".
core::CoreResult<void> write_file_key_cache(core::db::Connection& db, std::string_view conversation_id,
                                            crypto::ByteView keyring, core::GroupPosition wrapped);
// Sets the owed rotation mark, or clears it; a conversation without a row is unchanged.
// Error: "file key cache owed-mark: <database error>".
core::CoreResult<void> mark_file_key_rotation_owed(core::db::Connection& db, std::string_view conversation_id,
                                                   std::optional<core::GroupPosition> owed);
// Clears the owed rotation mark only when the cached ring's newest key is at or after it, so
// a mark raised by a later removal while a rotation was on its way stays owed. A row without
// a mark, or no row, is unchanged. Errors: those of the read, or "file key cache owed-mark:
// <database error>".
core::CoreResult<void> clear_met_file_key_rotation_owed(core::db::Connection& db, std::string_view conversation_id);

}  // namespace venlox::engine::file_keys
