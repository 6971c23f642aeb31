#pragma once
// Opening an account's encrypted database, and the small prune jobs that run after it.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core::db {

inline constexpr int kBusyTimeoutMs = 5000;
inline constexpr std::size_t kStatementCacheCapacity = 64;

// <dir>/venlox_<user_id>.db; a user id that fails the guard is refused.
CoreResult<std::filesystem::path> local_database_path(const std::filesystem::path& dir, std::string_view user_id);

// Removes the user's database file, its "-wal", "-shm", "-journal" companions and queued-file
// store; every failure (a missing file included) is ignored, a refused user id removes none.
void remove_local_database_files(const std::filesystem::path& dir, std::string_view user_id);

// Sets the raw 32-byte (or any length) key on a connection through sqlite3_key, so the key
// never appears in SQL text or in an error.
CoreResult<void> set_database_key(Connection& conn, venlox::crypto::ByteView key);

// Opens or creates venlox_<user_id>.db in `dir` with `key`: refuses without SQLCipher,
// shreds a plaintext database at the path, recreates a database that does not open with
// the key or holds another schema version, then brings the schema up to date.
CoreResult<Connection> open_local_database(const std::filesystem::path& dir, std::string_view user_id,
                                           venlox::crypto::ByteView key, StateLock& state_lock);

// A second connection to an account database that is open already, read-only, with the key
// it was opened with: for reads that take seconds (venlox/core/db/reading_connection.hpp).
// The file is read from its first statement on; a path that is a symbolic link is refused.
CoreResult<Connection> open_reading_connection(const std::filesystem::path& path, venlox::crypto::ByteView key);

// Checkpoints the log into the database file and truncates it, without waiting: while another
// connection still reads an older state from the log (a start-up check reads for seconds),
// the checkpoint moves what it can and leaves the log's length to the next one, rather than
// holding this connection, and the slot's lock with it, until that read ends.
CoreResult<void> truncate_log_unless_read(Connection& conn);

// The retention setting ui_state.message_retention_days; 0 (off) unless it parses.
CoreResult<std::int64_t> ui_state_get_i64(Connection& conn);
// Forgets the envelope ids and envelope digests recorded more than 400 days ago.
void prune_known_envelopes(Connection& conn);
void prune_pending_message_changes(Connection& conn);
void mark_user_cache_stale(Connection& conn);
void record_key_package_rotation_owed(Connection& conn);

}  // namespace venlox::core::db
