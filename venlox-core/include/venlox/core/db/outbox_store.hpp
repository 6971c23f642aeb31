#pragma once
// The companion database that holds the bytes of queued attachments.
//
// `outbox_attachment` lives in a second encrypted file beside the account database,
// venlox_<user_id>.outbox.db, attached to every account connection as the schema `outbox`
// (queries name the table unqualified and reach it there). It has the account key but cipher
// settings of its own: 64 KiB pages with HMAC-SHA256, where the account database keeps 4 KiB
// pages with HMAC-SHA512. A queued file is one row of up to 100 MiB written once and read
// once; the cipher's cost is per page (its per-page set-up, one write and one read call per
// page), so large pages write it several times faster, while the account database's small
// random reads and writes stay on small pages.
//
// Its log is a rollback journal truncated at each commit, not the account database's
// write-ahead log: a row goes onto fresh or freed pages, which need no journal, so it is
// written once, where the write-ahead log writes it twice (the log, then the checkpoint). A
// commit still lands whole or not at all (a kill -9 mid-row leaves no part of it) and is on
// the disk when it returns (full sync). The price: while another process reads the store
// (its upload of a queued file), a commit of this one waits for that read to end, up to the
// busy timeout.
//
// Its secure delete is FAST: the pages of a removed row go to the free list without being
// rewritten. They still hold that row's bytes, encrypted under the account key like the rest
// of the file (never in the clear), until a later row takes them; rewriting them would put
// every page through the cipher once more and make the removal of a large file take seconds.
#include <filesystem>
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
// creating it and its table when missing. A companion that does not open with the key is
// made anew (its rows are lost; the messages they belonged to fail their send with a clear
// error). Then moves the rows an account database of an earlier build still holds in its
// own `outbox_attachment` into the companion and drops that table.
CoreResult<void> attach_outbox_store(Connection& conn, const std::filesystem::path& db_path,
                                     venlox::crypto::ByteView key);

// The attached companion made usable: its log mode and free-page upkeep, and its table.
CoreResult<void> prepare_outbox_store(Connection& conn);

// Moves the rows of main.outbox_attachment (left by an earlier build) into the companion
// and drops the old table: the copy commits first, so a kill between the two steps leaves
// the rows in both places and the next open finishes the move.
CoreResult<void> move_outbox_rows_from_account_database(Connection& conn);

}  // namespace venlox::core::db
