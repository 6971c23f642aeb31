#pragma once
// Keeping the account database from ever existing unencrypted: the SQLCipher presence
// check, opening a database file without following links, the plaintext-header probe,
// and removal that overwrites plaintext bytes first and never unlinks a swapped path.
#include <filesystem>
#include <variant>

#include <sys/stat.h>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/core/files.hpp"

namespace venlox::core::db {

// Asks PRAGMA cipher_version on the connection.
bool sqlcipher_is_linked(Connection& conn);
// Asked once per process on an in-memory connection, then remembered.
bool sqlcipher_linked_in_process();
// The start-up check and the first step of every open.
CoreResult<void> require_sqlcipher();

struct FileAbsent {};
struct FileNotRegular {};
struct OpenedFile {
  UniqueFd fd;
  struct stat status {};
};
using FileOpenOutcome = std::variant<FileAbsent, FileNotRegular, OpenedFile>;

CoreResult<FileOpenOutcome> open_database_file_nofollow(const std::filesystem::path& path);
// True when the first 16 bytes are "SQLite format 3\0"; rewinds the file afterwards.
CoreResult<bool> probe_plaintext_header(int fd, const std::filesystem::path& path);
// A connection without a key (statement cache of 16).
CoreResult<Connection> open_plain_connection(const std::filesystem::path& path);

// Takes over the descriptor. strict = false overwrites the bytes with zeros first and
// tolerates a failed unlink; strict = true only unlinks and reports a failure.
CoreResult<void> shred_and_unlink(const std::filesystem::path& path, OpenedFile file, bool strict);
CoreResult<void> remove_sidecar_file(const std::filesystem::path& path, bool strict);
CoreResult<void> destroy_database_files(const std::filesystem::path& db_path);

// The companions of a database file, in the order they are always handled.
inline constexpr const char* kDatabaseCompanions[] = {"-wal", "-shm", "-journal"};

}  // namespace venlox::core::db
