// The queued-attachment store beside the account database: its own large-page file, the
// rows an earlier build left in the account database moved into it on open, byte for byte
// and whatever stopped the move, and its files going with the account's.
#include <gtest/gtest.h>

#include <chrono>

#include <fmt/core.h>

#include "db_test_support.hpp"
#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/writeback_vfs.hpp"

using namespace venlox::core;
using namespace venlox::core::db;
using namespace dbtest;

namespace {

// outbox_attachment as builds before the store had it, in the account database itself.
constexpr const char* kEarlierTable = R"sql(
CREATE TABLE outbox_attachment (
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

// Every column of every row, the bytes as a digest and a length, in key order.
constexpr const char* kRowsText =
    "SELECT group_concat(message_id || '/' || position || '/' || filename || '/' || content_type || '/' || "
    "length(data) || '/' || hex(substr(data, 1, 8)) || hex(substr(data, -8)) || '/' || ifnull(blurhash, '-') || '/' || "
    "ifnull(width, '-') || 'x' || ifnull(height, '-') || '/' || sensitive || '/' || ifnull(poster, '-') || '/' || "
    "link_preview || '/' || ifnull(uploaded, '-'), ';') FROM (SELECT * FROM {} ORDER BY message_id, position)";

class OutboxStoreTest : public OpenedDatabase {
 protected:
  void SetUp() override { open_database("outbox-store-", 7); }
  std::string rows_in(std::string_view table) {
    auto text = c().query_optional_text(fmt::format(kRowsText, table));
    EXPECT_TRUE(text) << text.error().display();
    return text && *text ? **text : std::string();
  }
  // The account database as an earlier build leaves it: the rows in its own table and no
  // store beside it. Three rows: a file of several of the store's pages with a ragged end,
  // a sent file's reference, and a link preview.
  void write_earlier_layout() {
    ASSERT_TRUE(c().exec(fmt::format("DETACH DATABASE {}", kOutboxSchema)));
    remove_outbox_store_files(dir_ / "venlox_u1.db");
    ASSERT_TRUE(c().exec(kEarlierTable));
    ASSERT_TRUE(c().execute(
        "INSERT INTO outbox_attachment (message_id, position, filename, content_type, data, blurhash, width, height, "
        "sensitive, poster, link_preview, uploaded) VALUES "
        "('01HZY3K8Q4W5E6R7T8Y9ZABCDE', 0, 'big.bin', 'application/octet-stream', randomblob(3 * 65536 + 999), NULL, "
        "NULL, NULL, 1, NULL, 0, NULL), "
        "('01HZY3K8Q4W5E6R7T8Y9ZABCDE', 1, 'a.png', 'image/png', x'89504e47', 'LKO2', 64, 32, 0, 'cG9zdGVy', 0, "
        "'{\"key\":\"k1\"}'), "
        "('01HZY3K8Q4W5E6R7T8Y9ZABCDF', 1000, 'link-preview.jpg', 'image/jpeg', x'ffd8ffe0', NULL, 8, 8, 0, NULL, 1, "
        "NULL)"));
    ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                            "send_state) VALUES ('01HZY3K8Q4W5E6R7T8Y9ZABCDE', 'c', 's', x'', '{}', '1', 'pending'), "
                            "('01HZY3K8Q4W5E6R7T8Y9ZABCDF', 'c', 's', x'', '{}', '2', 'pending')"));
  }
  void reopen() {
    conn_.reset();
    auto conn = open_local_database(dir_, "u1", key_of(7), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    conn_.emplace(std::move(*conn));
  }
  std::int64_t tables_in_account_database() {
    return count("SELECT count(*) FROM main.sqlite_master WHERE name = 'outbox_attachment'");
  }
};
using outbox_store = OutboxStoreTest;

TEST_F(outbox_store, TheQueuedBytesLiveInAFileOfLargePagesBesideTheAccountDatabase) {
  EXPECT_TRUE(fs::exists(outbox_store_path(dir_ / "venlox_u1.db")));
  EXPECT_EQ(outbox_store_path(dir_ / "venlox_u1.db").filename(), "venlox_u1.outbox.db");
  EXPECT_EQ(*c().query_optional_text(fmt::format("PRAGMA {}.cipher_page_size", kOutboxSchema)),
            std::optional<std::string>(std::to_string(kOutboxPageSize)));
  EXPECT_EQ(*c().query_optional_text(fmt::format("PRAGMA {}.journal_mode", kOutboxSchema)),
            std::optional<std::string>("wal"));
  EXPECT_EQ(count(fmt::format("PRAGMA {}.auto_vacuum", kOutboxSchema)), 2) << "free pages can be given back";
  EXPECT_EQ(*c().query_optional_text("PRAGMA main.cipher_page_size"), std::optional<std::string>("4096"))
      << "the account database keeps its small pages";
  EXPECT_EQ(tables_in_account_database(), 0);
  ASSERT_TRUE(c().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                          "VALUES ('m', 0, 'f', 't', randomblob(200000))"));
  const std::string before = rows_in("outbox_attachment");
  // The row survives a close, and a second open (another process) reads the same.
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                          "send_state) VALUES ('m', 'c', 's', x'', '{}', '1', 'pending')"));
  reopen();
  EXPECT_EQ(rows_in("outbox_attachment"), before);
  EXPECT_EQ(*c().query_optional_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));
}

// A stored state of an earlier build: its queued rows, every column and every byte, are in
// the store after the open, and the account database holds no table of them any more. A
// move cut short after its copy (the rows in both places) is finished by the next open.
TEST_F(outbox_store, RowsAnEarlierBuildQueuedAreMovedIntoTheStoreWhole) {
  write_earlier_layout();
  const std::string earlier = rows_in("main.outbox_attachment");
  ASSERT_NE(earlier.find("01HZY3K8Q4W5E6R7T8Y9ZABCDE/0/big.bin/application/octet-stream/197607/"), std::string::npos)
      << earlier;
  auto big = c().query_optional_text("SELECT hex(data) FROM main.outbox_attachment WHERE position = 0");
  ASSERT_TRUE(big && *big);
  const std::string earlier_bytes = **big;

  reopen();
  EXPECT_EQ(tables_in_account_database(), 0);
  EXPECT_EQ(rows_in("outbox_attachment"), earlier);
  EXPECT_EQ(*c().query_optional_text("SELECT hex(data) FROM outbox_attachment WHERE position = 0"),
            std::optional<std::string>(earlier_bytes));
  EXPECT_EQ(*c().query_optional_text("PRAGMA integrity_check"), std::optional<std::string>("ok"));

  // The copy landed but the old table was not dropped yet.
  ASSERT_TRUE(c().exec(kEarlierTable));
  ASSERT_TRUE(c().exec(fmt::format("INSERT INTO main.outbox_attachment SELECT * FROM {}.outbox_attachment",
                                   kOutboxSchema)));
  reopen();
  EXPECT_EQ(tables_in_account_database(), 0);
  EXPECT_EQ(rows_in("outbox_attachment"), earlier) << "no row twice, none lost";
}

// A store that does not open with the key (written under another one) is made anew rather
// than failing the account's open; the account database is kept.
TEST_F(outbox_store, AStoreThatDoesNotOpenWithTheKeyIsMadeAnew) {
  LogCapture log("outbox-store-key");
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                          "VALUES ('kept', 'c', 's', x'', 'kept', '1')"));
  conn_.reset();
  const fs::path store = outbox_store_path(dir_ / "venlox_u1.db");
  remove_outbox_store_files(dir_ / "venlox_u1.db");
  {
    fs::create_directories(dir_ / "other");
    StateLock other_lock(dir_ / "other" / "state.lock");
    auto other = open_local_database(dir_ / "other", "u1", key_of(8), other_lock);
    ASSERT_TRUE(other);
  }
  fs::copy_file(outbox_store_path(dir_ / "other" / "venlox_u1.db"), store);
  reopen();
  EXPECT_EQ(count("SELECT count(*) FROM message WHERE id = 'kept'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM outbox_attachment"), 0);
  EXPECT_TRUE(log.contains("does not open with this device's key; it is made anew"));
}

// A second process opens the account while this one reads a queued file (an upload holds the
// store's read for as long as it streams): with nothing to sweep the open writes nothing to
// the store, so none of its steps waits for the read and fails with "database is locked".
TEST_F(outbox_store, AnOpenBesideAReadOfTheStoreGoesAhead) {
  LogCapture log("outbox-store-read");
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                          "send_state) VALUES ('m', 'c', 's', x'', '{}', '1', 'pending')"));
  ASSERT_TRUE(c().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                          "VALUES ('m', 0, 'f', 't', randomblob(300000))"));
  auto row = c().query_optional_integer("SELECT rowid FROM outbox_attachment");
  ASSERT_TRUE(row && *row);
  std::vector<std::uint8_t> piece(1000);
  ASSERT_TRUE(c().read_blob({.table = fmt::format("{}.outbox_attachment", kOutboxSchema), .column = "data", .row = **row},
                            0, piece));
  auto second = open_local_database(dir_, "u1", key_of(7), *lock_);
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(**second->query_optional_integer("SELECT length(data) FROM outbox_attachment"), 300000);
  EXPECT_FALSE(log.contains("stay until the next open")) << "the open's housekeeping waited for the read and gave up";
  c().release_kept_blob();
}

// A row's commit leaves its pages in the store's log (copying them at once would write the
// row twice before the staging returns); the store's checkpoint moves them into the store,
// while the account database's log is still copied at its own commits.
TEST_F(outbox_store, ARowStaysInTheLogUntilTheStoresCheckpoint) {
  const fs::path store = outbox_store_path(dir_ / "venlox_u1.db");
  // Past SQLite's own threshold of 1,000 pages in either file: 64 KiB pages in the store,
  // 4 KiB pages in the account database.
  constexpr std::uintmax_t kRow = 1010 * 65536;
  constexpr std::uintmax_t kAccountRow = 6 * 1024 * 1024;
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                          "send_state) VALUES ('m', 'c', 's', x'', '{}', '1', 'pending')"));
  ASSERT_TRUE(c().execute(fmt::format("INSERT INTO outbox_attachment (message_id, position, filename, content_type, "
                                      "data) VALUES ('m', 0, 'f', 't', randomblob({}))",
                                      kRow)));
  EXPECT_LT(fs::file_size(store), kRow) << "the row's commit copied it into the store";
  EXPECT_GT(fs::file_size(store.string() + "-wal"), kRow);
  const std::string before = rows_in("outbox_attachment");

  const fs::path account = dir_ / "venlox_u1.db";
  const auto account_before = fs::file_size(account);
  ASSERT_TRUE(c().exec("CREATE TABLE main.scratch (b BLOB)"));
  ASSERT_TRUE(c().execute(fmt::format("INSERT INTO main.scratch VALUES (randomblob({}))", kAccountRow)));
  EXPECT_GT(fs::file_size(account), account_before + kAccountRow) << "the account database's log was not copied";

  ASSERT_TRUE(checkpoint_outbox_store(c()));
  EXPECT_GT(fs::file_size(store), kRow);
  reopen();
  EXPECT_EQ(rows_in("outbox_attachment"), before);
  EXPECT_EQ(*c().query_optional_text("PRAGMA outbox.integrity_check"), std::optional<std::string>("ok"));
}

// A store an earlier build left with a rollback journal is given the log at the next open,
// its rows as they were.
TEST_F(outbox_store, AStoreWithARollbackJournalIsGivenTheLogAtTheNextOpen) {
  ASSERT_TRUE(c().exec(fmt::format("PRAGMA {}.journal_mode = TRUNCATE", kOutboxSchema)));
  ASSERT_EQ(*c().query_optional_text(fmt::format("PRAGMA {}.journal_mode", kOutboxSchema)),
            std::optional<std::string>("truncate"));
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                          "send_state) VALUES ('m', 'c', 's', x'', '{}', '1', 'pending')"));
  ASSERT_TRUE(c().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                          "VALUES ('m', 0, 'f', 't', randomblob(3 * 65536 + 5))"));
  const std::string before = rows_in("outbox_attachment");
  reopen();
  EXPECT_EQ(*c().query_optional_text(fmt::format("PRAGMA {}.journal_mode", kOutboxSchema)),
            std::optional<std::string>("wal"));
  EXPECT_EQ(rows_in("outbox_attachment"), before);
}

TEST_F(outbox_store, TheStoreGoesWithTheAccountsFiles) {
  const fs::path store = outbox_store_path(dir_ / "venlox_u1.db");
  ASSERT_TRUE(fs::exists(store));
  conn_.reset();
  remove_local_database_files(dir_, "u1");
  EXPECT_FALSE(fs::exists(store));
  EXPECT_FALSE(fs::exists(dir_ / "venlox_u1.db"));
}

// The store is written through the write-back layer: a row's commit has the kernel start
// writing the store's log every few MiB instead of leaving all of it for the commit's sync.
TEST_F(outbox_store, ARowsCommitStartsTheWriteBackOfItsLogAsItGoes) {
  char* layers = nullptr;
  ASSERT_EQ(sqlite3_file_control(c().raw(), kOutboxSchema.data(), SQLITE_FCNTL_VFSNAME, &layers), SQLITE_OK);
  ASSERT_NE(layers, nullptr);
  const bool through_layer = std::string(layers).starts_with(std::string(kWritebackVfsName) + "/");
  EXPECT_TRUE(through_layer) << layers;
  sqlite3_free(layers);
  ASSERT_TRUE(through_layer);
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                          "send_state) VALUES ('m', 'c', 's', x'', '{}', '1', 'pending')"));
  const auto started_before = writeback_starts();
  const auto synced_before = durable_syncs_done();
  ASSERT_TRUE(c().execute(fmt::format("INSERT INTO outbox_attachment (message_id, position, filename, content_type, "
                                      "data) VALUES ('m', 0, 'f', 't', randomblob({}))",
                                      kDurableSyncBytes + kWritebackStartBytes)));
  ASSERT_GE(writeback_starts() - started_before, 5u);
  // The sync along the way runs on a thread of its own.
  EXPECT_TRUE(wait_for_durable_syncs(synced_before + 1, std::chrono::seconds(30)));
}

TEST(writeback_uri, NamesThePathWithEveryByteOutsideTheUnreservedSetEncoded) {
  const std::string vfs = "?vfs=" + std::string(kWritebackVfsName);
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"/home/ada/.local/share/venlox/venlox_u1.outbox.db", "file:///home/ada/.local/share/venlox/venlox_u1.outbox.db"},
      {"/a b/q?x#y%41&z=1", "file:///a%20b/q%3Fx%23y%2541%26z%3D1"},
      {"/d\xC3\xBC/f", "file:///d%C3%BC/f"},
      {"//double/lead", "file:////double/lead"},
      {"relative/f.db", "file:relative/f.db"},
  };
  for (const auto& [path, uri] : cases) EXPECT_EQ(writeback_uri(path), uri + vfs) << path;
}

// The store of an account whose folder's name needs escaping in a URI is the file beside the
// account database, under that folder, and keeps its rows across a reopen.
TEST(outbox_store_folder, AFolderNameThatNeedsEscapingHoldsTheStore) {
  const fs::path root = scratch("outbox-store-folder");
  for (const std::string name : {"with space", "query?and#hash", "percent%41", "d\xC3\xBC"}) {
    const fs::path dir = root / name;
    fs::create_directories(dir);
    StateLock lock(dir / "state.lock");
    std::string before;
    {
      auto conn = open_local_database(dir, "u1", key_of(3), lock);
      ASSERT_TRUE(conn) << name << ": " << conn.error().display();
      ASSERT_TRUE(conn->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                                "send_state) VALUES ('m', 'c', 's', x'', '{}', '1', 'pending')"));
      ASSERT_TRUE(conn->execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                                "VALUES ('m', 0, 'f', 't', randomblob(200000))"));
      before = **conn->query_optional_text("SELECT hex(data) FROM outbox_attachment");
    }
    EXPECT_TRUE(fs::exists(outbox_store_path(dir / "venlox_u1.db"))) << name;
    auto conn = open_local_database(dir, "u1", key_of(3), lock);
    ASSERT_TRUE(conn) << name << ": " << conn.error().display();
    EXPECT_EQ(**conn->query_optional_text("SELECT hex(data) FROM outbox_attachment"), before) << name;
  }
}

}  // namespace
