#pragma once
// The companion database that holds the bytes of queued attachments.
//
// `outbox_attachment` lives in a second encrypted file beside the account database,
// venlox_<user_id>.outbox.db, attached to every account connection as the schema `outbox`
// (queries name its tables unqualified and reach them there); beside it `outbox_upload`
// keeps a finished upload's reference, so keeping one never rewrites the row. It has the
// account key but cipher settings of its own: 64 KiB pages with HMAC-SHA256, where the
// account database keeps 4 KiB pages with HMAC-SHA512. A queued file is one row of up to
// 100 MiB written once and read once; the cipher's cost is per page (its per-page set-up,
// one write and one read call per page), so large pages write it several times faster, while
// the account database's small random reads and writes stay on small pages.
//
// Its log is a write-ahead log, like the account database's, because two processes (the
// window and the runner) hold an account's files at once: an upload keeps its read of a
// queued file open while it streams, and with a rollback journal every other process's
// commit to the store waited for that read to end and failed past the busy timeout. With the
// log, reads never hold up a commit; writers still take turns, one row's write at a time, and
// a staging waits for its turn with a deadline of its own (`StoreWriterWait`).
//
// A row's commit writes it once, into the log, and is on the disk when it returns (full
// sync); the log is not copied into the store at that commit (which would write the row a
// second time before the staging returns) but at the account's next open
// (`checkpoint_outbox_store`), or at a commit once it holds 256 MiB; a kill -9 anywhere
// leaves a whole row or none of it. The store is attached through the write-back layer
// (venlox/core/db/writeback_vfs.hpp), so the disk writes and syncs a row's log while its
// commit is still putting the pages through the cipher, and the commit's own sync finds
// little left to wait for.
//
// Its secure delete is FAST: the pages of a removed row go to the free list without being
// rewritten. They still hold that row's bytes, encrypted under the account key like the rest
// of the file (never in the clear), until a later row takes them; rewriting them would put
// every page through the cipher once more and make the removal of a large file take seconds.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/error.hpp"
#include "venlox/crypto/bytes.hpp"

namespace venlox::core::db {

inline constexpr std::string_view kOutboxSchema = "outbox";
inline constexpr int kOutboxPageSize = 64 * 1024;
inline constexpr std::string_view kOutboxHmac = "HMAC_SHA256";

// <dir>/venlox_<user_id>.outbox.db for the account database <dir>/venlox_<user_id>.db.
std::filesystem::path outbox_store_path(const std::filesystem::path& db_path);

// Removes the companion file and its "-wal", "-shm" and "-journal" files; a missing file is
// no failure.
void remove_outbox_store_files(const std::filesystem::path& db_path);

// Attaches the companion to `conn` (the account database at `db_path`, keyed with `key`),
// creating it and its tables (the rows and their uploads' references) when missing. A
// companion that does not open with the key is made anew (its rows are lost; the messages
// they belonged to fail their send with a clear error). Then moves the rows an account
// database of an earlier build still holds in its own `outbox_attachment` into the companion
// and drops that table.
CoreResult<void> attach_outbox_store(Connection& conn, const std::filesystem::path& db_path,
                                     venlox::crypto::ByteView key);

// The attached companion made usable: its log mode and free-page upkeep, and its tables.
CoreResult<void> prepare_outbox_store(Connection& conn);

// Commits on `conn` copy the account database's log into it past 1,000 pages, as SQLite's
// own rule does, but never the store's: a row's commit would copy the whole row a second
// time before the staging returns. The store's log is copied by `checkpoint_outbox_store`,
// or at a commit once it holds 256 MiB.
void hold_outbox_checkpoints(Connection& conn);

// Copies what the store's log holds into the store, as far as other processes' reads allow,
// without waiting for them; a later write starts the log afresh and cuts its file back.
CoreResult<void> checkpoint_outbox_store(Connection& conn);

// How long a write to the store waits for another process's write (a row of up to 100 MiB
// being copied from wherever its file lies) before it gives up.
inline constexpr std::chrono::milliseconds kStoreWriterWaitLimit{60'000};

struct StoreLockWait {
  std::chrono::milliseconds limit = kStoreWriterWaitLimit;
  // The steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Called before each new try (`attempt` counts from 0); a short sleep growing with the
  // attempt, up to 50 ms, when empty.
  std::function<void(int attempt)> pause;
};

// While it lives, `conn` waits for a lock another connection holds as `wait` says instead of
// the usual busy timeout, which comes back when it goes. Past the limit the blocked step
// fails with SQLITE_BUSY and `gave_up()` is true; `error()` then says why in words.
class [[nodiscard]] StoreWriterWait {
 public:
  StoreWriterWait(Connection& conn, StoreLockWait wait);
  StoreWriterWait(const StoreWriterWait&) = delete;
  StoreWriterWait& operator=(const StoreWriterWait&) = delete;
  ~StoreWriterWait();

  bool gave_up() const;
  CoreError error() const;

  struct State;

 private:
  Connection* conn_;
  std::unique_ptr<State> state_;
};

// Moves the rows of main.outbox_attachment (left by an earlier build) into the companion
// and drops the old table: the copy commits first, so a kill between the two steps leaves
// the rows in both places and the next open finishes the move.
CoreResult<void> move_outbox_rows_from_account_database(Connection& conn);

}  // namespace venlox::core::db
