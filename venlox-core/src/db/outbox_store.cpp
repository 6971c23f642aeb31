#include "venlox/core/db/outbox_store.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/core.h>

#include "venlox/core/db/database_key.hpp"
#include "venlox/core/db/file_safety.hpp"
#include "venlox/core/db/large_rows.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"

namespace venlox::core::db {
namespace {

// The table as every build has had it; the companion's copy is made with all its columns.
constexpr std::string_view kOutboxTable = R"sql(
CREATE TABLE IF NOT EXISTS outbox.outbox_attachment (
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL CHECK (position >= 0),
  filename TEXT NOT NULL,
  content_type TEXT NOT NULL,
  data BLOB NOT NULL,
  blurhash TEXT,
  width INTEGER,
  height INTEGER,
  sensitive INTEGER NOT NULL DEFAULT 0 CHECK (sensitive IN (0, 1)),
  poster TEXT,
  link_preview INTEGER NOT NULL DEFAULT 0 CHECK (link_preview IN (0, 1)),
  uploaded TEXT,
  PRIMARY KEY (message_id, position)
))sql";

constexpr std::string_view kMovedColumns =
    "message_id, position, filename, content_type, data, blurhash, width, height, sensitive, poster, link_preview, "
    "uploaded";

CoreResult<std::string> pragma_text(Connection& conn, std::string_view name) {
  auto value = conn.query_optional_text(fmt::format("PRAGMA {}", name));
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::unexpected(CoreError::database(fmt::format("PRAGMA {} answered nothing", name)));
  return **value;
}

// ATTACH with the companion's settings as the process defaults for the moment it reads the
// file; the defaults the process had come back whatever the outcome. The key travels as a
// bound value, never in the SQL text. `unreadable` tells a file that does not open with the
// key and settings from other failures.
CoreResult<void> attach_with_settings(Connection& conn, const std::filesystem::path& path,
                                      venlox::crypto::ByteView key, bool& unreadable) {
  unreadable = false;
  auto held = hold_cipher_defaults();
  auto page_size = pragma_text(conn, "cipher_default_page_size");
  if (!page_size) return std::unexpected(page_size.error());
  auto hmac = pragma_text(conn, "cipher_default_hmac_algorithm");
  if (!hmac) return std::unexpected(hmac.error());
  if (auto r = conn.exec(fmt::format("PRAGMA cipher_default_page_size = {}; PRAGMA cipher_default_hmac_algorithm = {}",
                                     kOutboxPageSize, kOutboxHmac));
      !r)
    return r;
  const venlox::crypto::SecretBytes key_text = database_key_text(key);
  const std::string file = path.string();
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(conn.raw(), fmt::format("ATTACH DATABASE ?1 AS {} KEY ?2", kOutboxSchema).c_str(), -1,
                              &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(st, 1, file.c_str(), static_cast<int>(file.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 2, reinterpret_cast<const char*>(key_text.data()), static_cast<int>(key_text.size()),
                      SQLITE_STATIC);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  std::optional<CoreError> failed;
  if (rc != SQLITE_OK) {
    failed = sqlite_error(conn.raw(), rc);
    unreadable = (rc & 0xff) == SQLITE_NOTADB;
  }
  sqlite3_finalize(st);
  if (auto r = conn.exec(fmt::format("PRAGMA cipher_default_page_size = {}; PRAGMA cipher_default_hmac_algorithm = {}",
                                     *page_size, *hmac));
      !r)
    diag_logf("[db] the cipher defaults could not be put back: {}", r.error().display());
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

}  // namespace

CoreResult<void> prepare_outbox_store(Connection& conn) {
  // The log mode and the secure-delete setting live with the connection: set at every
  // attach, neither writes the file.
  if (auto r = conn.exec(fmt::format("PRAGMA {0}.journal_mode = TRUNCATE; PRAGMA {0}.secure_delete = FAST",
                                     kOutboxSchema));
      !r)
    return r;
  auto tables = conn.query_optional_integer(fmt::format("SELECT count(*) FROM {}.sqlite_master", kOutboxSchema));
  if (!tables) return std::unexpected(tables.error());
  if (tables->value_or(0) > 0) return {};
  // Only a new file is written to: an existing store is read by other processes' uploads, and
  // a write at every open would wait for them. It takes incremental vacuum before its first
  // table, like the account database.
  if (auto r = conn.exec(fmt::format("PRAGMA {}.auto_vacuum = INCREMENTAL", kOutboxSchema)); !r) return r;
  return conn.exec(std::string(kOutboxTable));
}

std::filesystem::path outbox_store_path(const std::filesystem::path& db_path) {
  std::filesystem::path companion = db_path;
  companion.replace_extension(".outbox.db");
  return companion;
}

void remove_outbox_store_files(const std::filesystem::path& db_path) {
  const std::filesystem::path companion = outbox_store_path(db_path);
  std::error_code ignored;
  std::filesystem::remove(companion, ignored);
  for (const char* suffix : kDatabaseCompanions) std::filesystem::remove(companion.string() + suffix, ignored);
}

CoreResult<void> attach_outbox_store(Connection& conn, const std::filesystem::path& db_path,
                                     venlox::crypto::ByteView key) {
  const std::filesystem::path path = outbox_store_path(db_path);
  bool unreadable = false;
  auto attached = attach_with_settings(conn, path, key, unreadable);
  if (!attached && unreadable) {
    diag_logf("[db] the queued-attachment store {} does not open with this device's key; it is made anew and the "
              "files queued in it are lost",
              path.string());
    remove_outbox_store_files(db_path);
    attached = attach_with_settings(conn, path, key, unreadable);
  }
  if (attached) attached = prepare_outbox_store(conn);
  if (!attached) return attached;
  for (const char* suffix : {"", "-journal"}) {
    const std::string file = path.string() + suffix;
    if (::chmod(file.c_str(), 0600) != 0 && errno != ENOENT)
      diag_logf("[db] could not restrict permissions on {}: {}", file, io_error_text(errno));
  }
  return {};
}

CoreResult<void> move_outbox_rows_from_account_database(Connection& conn) {
  auto old = conn.query_optional_integer(
      "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'outbox_attachment'");
  if (!old) return std::unexpected(old.error());
  if (!*old) return {};
  {
    auto tx = Savepoint::begin(conn, "move_outbox_rows");
    if (!tx) return std::unexpected(tx.error());
    if (auto r = conn.execute(fmt::format("INSERT OR IGNORE INTO {0}.outbox_attachment ({1}) SELECT {1} FROM "
                                          "main.outbox_attachment",
                                          kOutboxSchema, kMovedColumns));
        !r)
      return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return r;
  }
  // The old rows' pages go back to the account database's free list without an overwrite:
  // they hold ciphertext under the account key, like the rest of the file.
  auto cheap = CheapRemoval::make(conn, "main");
  if (!cheap) return std::unexpected(cheap.error());
  return conn.exec("DROP TABLE main.outbox_attachment");
}

}  // namespace venlox::core::db
