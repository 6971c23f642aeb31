#include "venlox/core/db/local_database.hpp"

#include <charconv>
#include <chrono>

#include <fmt/chrono.h>
#include <fmt/core.h>

#include "venlox/core/db/database_key.hpp"
#include "venlox/core/db/file_safety.hpp"
#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/receipt_owed.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/diag.hpp"
#include "venlox/core/files.hpp"
#include "venlox/core/user_id.hpp"

namespace venlox::core::db {
namespace {

// The time owed rows of the older table without one are given when they are converted.
std::string receipt_conversion_time() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}+00:00", now);
}

// The same moment in SQLite's datetime() form, which the age prunes compare against.
std::string sqlite_conversion_time() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", now);
}

// How long an envelope's id and bytes are remembered for telling a copy from a new one.
constexpr std::string_view kKnownEnvelopeAge = "-400 days";

// A connection to the account database with its key, waiting for any other connection that
// holds the file (a session's last task, a log being recovered after a kill) from its first
// read on, instead of failing with "database is locked".
CoreResult<Connection> open_keyed_connection(const std::filesystem::path& path, venlox::crypto::ByteView key,
                                             int flags = kOpenFlags) {
  auto conn = Connection::open(path, flags);
  if (!conn) return conn;
  if (auto r = conn->busy_timeout(kBusyTimeoutMs); !r) return std::unexpected(r.error());
  if (auto r = set_database_key(*conn, key); !r) return std::unexpected(r.error());
  return conn;
}

// Why an existing database cannot be kept, or none when it can; other errors end the open.
CoreResult<std::optional<std::string>> reason_to_destroy(const std::filesystem::path& path,
                                                         venlox::crypto::ByteView key) {
  auto conn = open_keyed_connection(path, key);
  if (!conn) return std::unexpected(conn.error());
  // A first open cut short (the process killed after the file was made, before its tables
  // were) leaves a file without them: nothing is kept in it, and it is made again.
  auto has_kv = conn->query_optional_integer("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'kv'");
  if (!has_kv) {
    if (sqlite3_errcode(conn->raw()) == SQLITE_NOTADB) return std::optional<std::string>("it does not open with this device's key");
    return std::unexpected(has_kv.error());
  }
  if (!*has_kv) return std::optional<std::string>("no schema version recorded");
  auto stmt = conn->prepare("SELECT value FROM kv WHERE key = 'schema_version'");
  CoreResult<bool> row = stmt ? stmt->step() : CoreResult<bool>(std::unexpected(stmt.error()));
  if (!row) {
    if (sqlite3_errcode(conn->raw()) == SQLITE_NOTADB) return std::optional<std::string>("it does not open with this device's key");
    return std::unexpected(row.error());
  }
  if (!*row) return std::optional<std::string>("no schema version recorded");
  auto value = stmt->text(0);
  if (!value) return std::unexpected(value.error());
  if (*value == kSchemaVersion) return std::optional<std::string>();
  return std::optional<std::string>(fmt::format("schema version {} is not {}", *value, kSchemaVersion));
}

// The account connection's page cache, in KiB (SQLite's negative cache_size). Every stored
// envelope looks up and inserts its digest at a random place of the digest index; with
// SQLite's default 2 MiB the index outgrows the cache after a few ten thousand envelopes and
// each look-up then reads and decrypts a page, so a long catch-up slowed down as it went.
constexpr int kPageCacheKiB = 32 * 1024;

CoreResult<Connection> open_working_connection(const std::filesystem::path& path, venlox::crypto::ByteView key,
                                               bool fresh, StateLock& state_lock) {
  auto conn = open_keyed_connection(path, key);
  if (!conn) return conn;
  auto run = [&]() -> CoreResult<void> {
    if (fresh) {
      if (auto r = conn->exec("PRAGMA auto_vacuum=INCREMENTAL;"); !r) return r;
    }
    // recursive_triggers makes the REPLACE conflict path fire the delete trigger, so an
    // INSERT OR REPLACE of a message never leaves a stale full-text entry behind.
    if (auto r = conn->exec("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA recursive_triggers=ON;"); !r)
      return r;
    if (auto r = conn->exec(fmt::format("PRAGMA cache_size=-{}", kPageCacheKiB)); !r) return r;
    conn->set_statement_cache_capacity(kStatementCacheCapacity);
    // A new account database starts with no queued files: a companion left beside it
    // belonged to the database it replaces.
    if (fresh) remove_outbox_store_files(path);
    if (auto r = attach_outbox_store(*conn, path, key); !r) return r;
    if (!fresh) {
      if (auto r = ensure_incremental_auto_vacuum(*conn); !r) return r;
    }
    if (auto r = add_missing_columns(*conn); !r) return r;
    if (auto r = add_envelope_digest_time(*conn, sqlite_conversion_time()); !r) return r;
    if (auto r = set_aside_envelope_digests_by_bytes(*conn); !r) return r;
    if (auto r = apply_schema(*conn); !r) return r;
    if (auto r = move_set_aside_envelope_digests(*conn); !r) return r;
    if (auto r = ensure_receipt_owed_table(*conn, receipt_conversion_time()); !r) return r;
    if (auto r = move_outbox_rows_from_account_database(*conn); !r) return r;
    build_message_indexes(*conn, state_lock);
    if (auto r = release_stale_outbox_claims(*conn); !r) return std::unexpected(r.error());
    // Housekeeping that another process's long read of the store can hold up: the rows it
    // would remove wait for the next open.
    if (auto r = sweep_orphan_outbox_attachments(*conn); !r)
      diag_logf("[db] the queued files of removed messages stay until the next open: {}", r.error().display());
    if (auto r = kv_put(*conn, "schema_version", kSchemaVersion); !r) return std::unexpected(r.error());
    return {};
  };
  if (auto r = run(); !r) return std::unexpected(r.error());
  return conn;
}

}  // namespace

CoreResult<std::filesystem::path> local_database_path(const std::filesystem::path& dir, std::string_view user_id) {
  if (!valid_user_id(user_id))
    return std::unexpected(CoreError::message("refusing to build a local database path for a malformed user_id"));
  return dir / fmt::format("venlox_{}.db", user_id);
}

void remove_local_database_files(const std::filesystem::path& dir, std::string_view user_id) {
  auto path = local_database_path(dir, user_id);
  if (!path) return;
  std::error_code ignored;
  std::filesystem::remove(*path, ignored);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::filesystem::path companion = *path;
    companion += suffix;
    std::filesystem::remove(companion, ignored);
  }
  remove_outbox_store_files(*path);
}

CoreResult<void> set_database_key(Connection& conn, venlox::crypto::ByteView key) {
  const venlox::crypto::SecretBytes text = database_key_text(key);
  const int rc = sqlite3_key(conn.raw(), text.data(), static_cast<int>(text.size()));
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  // The account database's settings named rather than taken from SQLCipher's process-wide
  // defaults, which the queued-attachment store's attach changes for a moment.
  return conn.exec(fmt::format("PRAGMA cipher_page_size = {}; PRAGMA cipher_hmac_algorithm = {}", kAccountPageSize,
                               kAccountHmac));
}

CoreResult<Connection> open_local_database(const std::filesystem::path& dir, std::string_view user_id,
                                           venlox::crypto::ByteView key, StateLock& state_lock) {
  if (auto r = create_private_dir(dir); !r)
    return std::unexpected(CoreError::message("create data dir: " + io_error_text(r.error())));
  auto path = local_database_path(dir, user_id);
  if (!path) return std::unexpected(path.error());
  if (auto r = require_sqlcipher(); !r) return std::unexpected(r.error());

  bool fresh = false;
  bool replaced_plaintext = false;
  {
    auto outcome = open_database_file_nofollow(*path);
    if (!outcome) return std::unexpected(outcome.error());
    if (std::holds_alternative<FileNotRegular>(*outcome)) {
      diag_log(fmt::format(
          "[db] {} is not a regular file (a symlink, or something stranger), so the plaintext-database check is "
          "skipped rather than aimed at whatever it points to.",
          path->string()));
    } else if (auto* file = std::get_if<OpenedFile>(&*outcome)) {
      auto plaintext = probe_plaintext_header(file->fd.get(), *path);
      if (!plaintext) return std::unexpected(plaintext.error());
      if (*plaintext) {
        bool linked = false;
        {
          auto plain = open_plain_connection(*path);
          if (plain) linked = sqlcipher_is_linked(*plain);
        }
        if (!linked) {
          diag_log(fmt::format(
              "[db] {} is an UNENCRYPTED database and this binary has no SQLCipher (`PRAGMA cipher_version` answers "
              "nothing), so the file is left alone — replacing it would only produce another plaintext one. "
              "Something in this link is shipping a second sqlite3 amalgamation; see db::local::sqlcipher_is_linked.",
              path->string()));
        } else {
          if (auto r = shred_and_unlink(*path, std::move(*file), /*strict=*/false); !r) return std::unexpected(r.error());
          for (const char* suffix : kDatabaseCompanions) {
            if (auto r = remove_sidecar_file(path->string() + suffix, /*strict=*/false); !r)
              return std::unexpected(r.error());
          }
          fresh = true;
          replaced_plaintext = true;
        }
      }
    }
  }

  if (!replaced_plaintext) {
    std::error_code ec;
    const bool exists = std::filesystem::symlink_status(*path, ec).type() != std::filesystem::file_type::not_found;
    if (!exists) {
      fresh = true;
    } else {
      auto reason = reason_to_destroy(*path, key);
      if (!reason) return std::unexpected(reason.error());
      if (*reason) {
        diag_log(fmt::format(
            "[db] DESTROYING the local database — {}. This device's message history and MLS state are gone; it "
            "rejoins its groups from scratch",
            **reason));
        if (auto r = destroy_database_files(*path); !r) return std::unexpected(r.error());
        fresh = true;
      }
    }
  }

  auto conn = open_working_connection(*path, key, fresh, state_lock);
  if (!conn) return conn;
  restrict_database_file_modes(*path);
  return conn;
}

CoreResult<Connection> open_reading_connection(const std::filesystem::path& path, venlox::crypto::ByteView key) {
  constexpr int kReadOnly = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  return open_keyed_connection(path, key, kReadOnly);
}

CoreResult<void> truncate_log_unless_read(Connection& conn) {
  if (auto r = conn.busy_timeout(0); !r) return r;
  auto checkpoint = conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  auto restored = conn.busy_timeout(kBusyTimeoutMs);
  if (!checkpoint) return checkpoint;
  return restored;
}

CoreResult<std::int64_t> ui_state_get_i64(Connection& conn) {
  auto value = conn.query_optional_text("SELECT value FROM ui_state WHERE key = ?1", {"message_retention_days"});
  if (!value) return std::unexpected(value.error());
  if (!*value) return 0;
  std::string_view s = **value;
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  while (!s.empty() && kSpace.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && kSpace.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.starts_with("+")) return 0;
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

void prune_known_envelopes(Connection& conn) {
  if (auto r = conn.execute("DELETE FROM known_envelope WHERE recorded_at < datetime('now', ?1)", {kKnownEnvelopeAge});
      !r)
    diag_log("[loss] known-envelope prune failed (non-fatal): " + r.error().display());
  if (auto r = conn.execute("DELETE FROM envelope_digest WHERE recorded_at < datetime('now', ?1)", {kKnownEnvelopeAge});
      !r)
    diag_log("[loss] envelope-digest prune failed (non-fatal): " + r.error().display());
}

void prune_pending_message_changes(Connection& conn) {
  if (auto r = conn.execute("DELETE FROM pending_message_change WHERE recorded_at < datetime('now', '-400 days')"); !r)
    diag_log("[pending-change] prune failed (non-fatal): " + r.error().display());
}

void mark_user_cache_stale(Connection& conn) {
  if (auto r = conn.execute("UPDATE user_cache SET updated_at = ?1", {"1970-01-01 00:00:00"}); !r)
    diag_log("[user_cache] mark stale failed (non-fatal): " + r.error().display());
}

void record_key_package_rotation_owed(Connection& conn) {
  if (auto r = conn.execute("INSERT INTO kv (key, value) VALUES (?1, '1') ON CONFLICT(key) DO NOTHING",
                            {"key_package_rotation_owed"});
      !r)
    diag_log("[mls] could not record a KeyPackage rotation as owed: " + r.error().display());
}

}  // namespace venlox::core::db
