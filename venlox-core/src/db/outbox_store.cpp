#include "venlox/core/db/outbox_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <fmt/core.h>

#include "venlox/core/db/database_key.hpp"
#include "venlox/core/db/file_safety.hpp"
#include "venlox/core/db/large_rows.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/db/writeback_vfs.hpp"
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

// A finished upload's reference, kept apart from its file's row: SQLite rewrites a whole row
// to change one column, so setting it in the row itself wrote the file's bytes (up to 100 MiB)
// into the log once more at the end of every upload. It goes when its file's row goes (a send,
// a discard, the orphan sweep), and a row stored anew under the same message and position
// starts without one, so no reference outlives the bytes it was made from. `uploaded` in the
// row is what builds before this table kept; a reference here comes first.
constexpr std::string_view kUploadTable = R"sql(
CREATE TABLE IF NOT EXISTS outbox.outbox_upload (
  message_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  reference TEXT NOT NULL,
  PRIMARY KEY (message_id, position)
) WITHOUT ROWID;
CREATE TRIGGER IF NOT EXISTS outbox.outbox_upload_goes_with_its_file AFTER DELETE ON outbox_attachment BEGIN
  DELETE FROM outbox_upload WHERE message_id = old.message_id AND position = old.position;
END;
CREATE TRIGGER IF NOT EXISTS outbox.outbox_upload_not_of_a_new_file AFTER INSERT ON outbox_attachment BEGIN
  DELETE FROM outbox_upload WHERE message_id = new.message_id AND position = new.position;
END)sql";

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
  // Through the write-back layer, so that a row's commit has the disk write its log while
  // the cipher is still at work (see venlox/core/db/writeback_vfs.hpp); without it the store
  // works the same, only its commits wait longer.
  auto layer = register_writeback_vfs();
  if (!layer) diag_logf("[db] the queued-file store is written without early write-back: {}", layer.error().display());
  const std::string file = layer ? writeback_uri(path) : path.string();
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

// SQLite's automatic checkpoint threshold, kept for the account database.
constexpr int kAccountCheckpointPages = 1000;

// Past this the store's log is copied at a commit all the same, so that it does not grow
// without end between two opens of the account.
constexpr int kStoreLogPagesCap = 4096;  // 256 MiB of 64 KiB pages

int checkpoint_all_but_store(void*, sqlite3* db, const char* schema, int pages) {
  const bool store = std::string_view(schema) == kOutboxSchema;
  if (pages < (store ? kStoreLogPagesCap : kAccountCheckpointPages)) return SQLITE_OK;
  // As the automatic checkpoint: passive, and a failure is the next commit's to retry.
  (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

}  // namespace

void hold_outbox_checkpoints(Connection& conn) { sqlite3_wal_hook(conn.raw(), checkpoint_all_but_store, nullptr); }

CoreResult<void> checkpoint_outbox_store(Connection& conn) {
  const std::string schema(kOutboxSchema);
  const int rc = sqlite3_wal_checkpoint_v2(conn.raw(), schema.c_str(), SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(conn.raw(), rc));
  return {};
}

struct StoreWriterWait::State {
  StoreLockWait wait;
  std::chrono::steady_clock::time_point began;
  bool gave_up = false;

  std::chrono::steady_clock::time_point now() const {
    return wait.now ? wait.now() : std::chrono::steady_clock::now();
  }
};

namespace {

int wait_for_store_writer(void* context, int attempt) {
  auto& state = *static_cast<StoreWriterWait::State*>(context);
  if (state.now() - state.began >= state.wait.limit) {
    state.gave_up = true;
    return 0;
  }
  if (state.wait.pause) {
    state.wait.pause(attempt);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(1 << std::min(attempt, 6), 50)));
  }
  return 1;
}

}  // namespace

StoreWriterWait::StoreWriterWait(Connection& conn, StoreLockWait wait)
    : conn_(&conn), state_(std::make_unique<State>(State{.wait = std::move(wait)})) {
  state_->began = state_->now();
  sqlite3_busy_handler(conn.raw(), wait_for_store_writer, state_.get());
}

StoreWriterWait::~StoreWriterWait() {
  if (auto r = conn_->busy_timeout(kBusyTimeoutMs); !r)
    diag_logf("[db] the busy timeout could not be put back: {}", r.error().display());
}

bool StoreWriterWait::gave_up() const { return state_->gave_up; }

CoreError StoreWriterWait::error() const {
  return CoreError::database(fmt::format(
      "the queued-file store stayed locked by another program of this account for {} s; nothing was stored, try again",
      std::chrono::duration_cast<std::chrono::seconds>(state_->wait.limit).count()));
}

CoreResult<void> prepare_outbox_store(Connection& conn) {
  // The secure-delete setting, the sync level and the log's size limit live with the
  // connection: set at every attach, none writes the file. The log's own file is cut back
  // to 4 MiB when a write starts it afresh after a checkpoint.
  if (auto r = conn.exec(fmt::format("PRAGMA {0}.secure_delete = FAST; PRAGMA {0}.synchronous = FULL; "
                                     "PRAGMA {0}.journal_size_limit = 4194304",
                                     kOutboxSchema));
      !r)
    return r;
  auto tables = conn.query_optional_integer(fmt::format("SELECT count(*) FROM {}.sqlite_master", kOutboxSchema));
  if (!tables) return std::unexpected(tables.error());
  const bool fresh = tables->value_or(0) == 0;
  // A new file takes incremental vacuum before anything is written to it (the switch to the
  // log writes its first page, which fixes the setting), like the account database.
  if (fresh) {
    if (auto r = conn.exec(fmt::format("PRAGMA {}.auto_vacuum = INCREMENTAL", kOutboxSchema)); !r) return r;
  }
  // A store in write-ahead mode stays so without a write; one an earlier build left with a
  // rollback journal is switched, which waits for other processes' reads of it. Held up
  // past the busy timeout, it keeps its journal until the next open, and works with it.
  auto mode = conn.query_optional_text(fmt::format("PRAGMA {}.journal_mode = WAL", kOutboxSchema));
  if (!mode || !*mode || **mode != "wal")
    diag_logf("[db] the queued-file store keeps its rollback journal until the next open: {}",
              mode ? std::string(mode->value_or("no answer")) : mode.error().display());
  // Only a new file is written to, and a store of an earlier build once to give it the table
  // of upload references: an existing store is read by other processes' uploads, and a write
  // at every open would wait for them.
  if (fresh) {
    if (auto r = conn.exec(std::string(kOutboxTable)); !r) return r;
    return conn.exec(std::string(kUploadTable));
  }
  auto references = conn.query_optional_integer(
      fmt::format("SELECT 1 FROM {}.sqlite_master WHERE type = 'table' AND name = 'outbox_upload'", kOutboxSchema));
  if (!references) return std::unexpected(references.error());
  if (*references) return {};
  return conn.exec(std::string(kUploadTable));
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
  hold_outbox_checkpoints(conn);
  // What an earlier session left in the store's log is copied now, before this one adds to it.
  if (auto copied = checkpoint_outbox_store(conn); !copied)
    diag_logf("[db] the queued-file store's log stays for the next checkpoint: {}", copied.error().display());
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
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
