/*
 * Opens real databases in scratch folders and checks what open_local_database creates, keeps,
 * destroys or refuses, along with the file helpers for shredding and removal. Tests go through
 * open_in, which fixes the user id and builds the key from one byte: the same byte reopens the
 * data, another makes it unreadable. The StateLock is made before the open and outlives the
 * connection. Results are read back as SQL through the connection, as raw bytes and modes on disk,
 * and as captured log lines.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <set>
#include <thread>

#include "db_test_support.hpp"
#include "venlox/core/db/file_safety.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"

using namespace venlox::core;
using namespace venlox::core::db;
using namespace dbtest;

namespace {

struct Opened {
  fs::path dir;
  std::unique_ptr<StateLock> lock;
  Connection conn;
};

// The fixed user id "u1" is why the tests look for venlox_u1.db and venlox_u1.outbox.db in the
// folder.
CoreResult<Connection> open_in(const fs::path& dir, std::uint8_t key_fill, StateLock& lock) {
  const auto key = key_of(key_fill);
  return open_local_database(dir, "u1", key, lock);
}

// Names starting with sqlite_ are left out because SQLite makes those itself, such as the
// automatic indexes behind UNIQUE and PRIMARY KEY; counting them would blur the totals the schema
// test expects. Only the main database is listed, not an attached one.
std::set<std::string> schema_objects(Connection& conn, const char* type) {
  std::set<std::string> out;
  auto stmt = conn.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'",
                           {std::string_view(type)});
  while (*stmt->step()) out.insert(*stmt->text(0));
  return out;
}

std::int64_t count(Connection& conn, std::string_view sql) { return **conn.query_optional_integer(sql); }

// Goes through the raw SQLite calls and sets no key, so the file gets the readable header and
// "secret words" lies in it in clear, ready for a byte search.
void write_plaintext_db(const fs::path& path) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE t(x); INSERT INTO t VALUES ('secret words');", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

}  // namespace

TEST(SqlCipher, IsTheLinkedSqlite) {
  EXPECT_TRUE(sqlcipher_linked_in_process());
  EXPECT_TRUE(require_sqlcipher());
  auto conn = Connection::open(":memory:");
  auto version = conn->query_optional_text("PRAGMA cipher_version");
  ASSERT_TRUE(version && *version);
  EXPECT_FALSE((*version)->empty());
}

TEST(LocalDatabase, FreshDatabaseIsEncryptedPrivateAndCarriesTheWholeSchema) {
  const fs::path dir = scratch("fresh") / "data";
  StateLock lock(dir / "state.lock");
  auto conn = open_in(dir, 7, lock);
  ASSERT_TRUE(conn) << conn.error().display();
  const fs::path db = dir / "venlox_u1.db";

  EXPECT_EQ(*kv_get(*conn, "schema_version"), std::optional<std::string>("8"));
  // Mode 2 is incremental auto-vacuum. SQLite has to be told this before the first table is made,
  // or the file needs a VACUUM to change it, so a fresh database is the place to check it.
  EXPECT_EQ(count(*conn, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(*conn->query_optional_text("PRAGMA journal_mode"), std::optional<std::string>("wal"));
  EXPECT_EQ(conn->statement_cache_capacity(), 64u);

  const auto tables = schema_objects(*conn, "table");
  for (const char* t : {"kv", "message", "message_fts", "outbox_claim", "discord_claim_record", "bot_app_accepted_hash",
                        "history_transfer_local", "video_poster_cache", "file_kek_history", "envelope_digest",
                        "undecryptable_reason", "own_key_package"})
    EXPECT_TRUE(tables.contains(t)) << t;
  // 39 ordinary tables (receipt_owed added by its own step) + the two of the unread counters
  // + the search keys and the frequent words' counts + the deferral of a batch's search words
  // and its waiting rows + the FTS5 table and its 4 shadow tables (contentless: no _content).
  // The queued files' table is the 40th, in its own store.
  EXPECT_TRUE(tables.contains("receipt_owed"));
  EXPECT_TRUE(tables.contains("unread_counter") && tables.contains("unread_owner"));
  EXPECT_TRUE(tables.contains("message_search_key") && tables.contains("message_term_docs"));
  EXPECT_TRUE(tables.contains("message_search_deferral") && tables.contains("message_search_pending"));
  // The table lives in the attached outbox database, so the main sqlite_master must not list it.
  EXPECT_FALSE(tables.contains("outbox_attachment"));
  // The sum is 50 and is kept in parts so that a new table can be added to the group it belongs
  // to.
  EXPECT_EQ(tables.size(), 39u + 2u + 2u + 2u + 1u + 4u);
  // The queued files and their finished uploads' references.
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM outbox.sqlite_master WHERE type = 'table'"), 2);
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM outbox.sqlite_master WHERE type = 'trigger'"), 2);
  // 13 + the digest prefix that finds a handled envelope's bytes + 3.
  EXPECT_EQ(schema_objects(*conn, "index").size(), 13u + 1u + 3u);
  // 11 + the six that keep the unread counters.
  EXPECT_EQ(schema_objects(*conn, "trigger").size(), 11u + 6u);
  EXPECT_EQ(*conn->query_optional_text("SELECT value FROM ui_state WHERE key = 'window_state'"),
            std::optional<std::string>(R"({"width":1024,"height":768,"x":0,"y":0})"));

  // A write first, so that the log files checked below are in use. An unencrypted database starts
  // with the 15 characters "SQLite format 3"; an encrypted one must not show them.
  ASSERT_TRUE(conn->execute("INSERT INTO kv (key, value) VALUES ('probe', 'x')"));
  EXPECT_EQ(read_all(db).substr(0, 15).find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(mode_of(db.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(db.string() + "-shm"), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  const fs::path store = dir / "venlox_u1.outbox.db";
  // The table name has no prefix, yet SQLite finds it in the attached store, because it searches
  // the attached databases for a name missing from main. The insert puts that store's own -wal and
  // -shm to use before their modes are checked.
  ASSERT_TRUE(conn->execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                            "VALUES ('m', 0, 'f', 't', x'00')"));
  EXPECT_EQ(read_all(store).substr(0, 15).find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(mode_of(store), 0600u);
  EXPECT_EQ(mode_of(store.string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(store.string() + "-shm"), 0600u);
}

TEST(LocalDatabase, ReopeningKeepsDataAndReplayingTheSchemaChangesNothing) {
  const fs::path dir = scratch("reopen");
  StateLock lock(dir / "state.lock");
  {
    auto conn = open_in(dir, 1, lock);
    ASSERT_TRUE(conn);
    // Changes a row that the schema seeds. If reopening seeded it again by overwriting, 'moved'
    // would be lost.
    ASSERT_TRUE(conn->execute("UPDATE ui_state SET value = 'moved' WHERE key = 'window_state'"));
    ASSERT_TRUE(conn->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                              "VALUES ('m1', 'c', 's', x'', 'kept', '1')"));
  }
  auto conn = open_in(dir, 1, lock);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(*conn->query_optional_text("SELECT value FROM ui_state WHERE key = 'window_state'"),
            std::optional<std::string>("moved"));
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM message"), 1);
  // Runs the schema once more over a database that already has it; the seeded row must neither
  // fail nor double.
  ASSERT_TRUE(apply_schema(*conn));
  EXPECT_EQ(count(*conn, "SELECT count(*) FROM ui_state"), 1);
}

// A second connection still holding the file (an earlier session's last task, a process
// just killed mid-write whose log is being recovered) makes the open wait for it rather
// than fail at its first read with "database is locked".
TEST(LocalDatabase, OpenWaitsForAConnectionThatHoldsTheFile) {
  const fs::path dir = scratch("held");
  StateLock lock(dir / "state.lock");
  // Creates the database and closes it again at once, since the returned connection is a
  // temporary.
  ASSERT_TRUE(open_in(dir, 3, lock));
  auto opened = Connection::open(dir / "venlox_u1.db");
  ASSERT_TRUE(opened);
  // Held in an optional so that the thread below can close the connection at a chosen moment with
  // reset().
  std::optional<Connection> holder(std::move(*opened));
  // The key has to be set before the first statement that reads the file, or SQLCipher can't
  // decrypt its pages.
  ASSERT_TRUE(set_database_key(*holder, key_of(3)));
  // Exclusive locking mode keeps the write lock after the commit, until the connection closes.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE; UPDATE ui_state SET value = 'held' WHERE key = 'window_state';"));
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.reset();
  });
  auto conn = open_in(dir, 3, lock);
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  release.join();
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(*conn->query_optional_text("SELECT value FROM ui_state WHERE key = 'window_state'"),
            std::optional<std::string>("held"));
}

// Each case fills a database with key 1, damages it, and reopens it. The open must succeed with a
// new database, which the missing marker row proves, and the log must give the exact reason. The
// wrong-key case damages nothing and only reopens with 9 instead of 1.
TEST(LocalDatabase, DestroysForTheThreeReasonsWithTheirLogLines) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> damage;
    std::uint8_t reopen_key;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"wrong key", [](Connection&) {}, 9, "it does not open with this device's key"},
      {"old version", [](Connection& c) { (void)kv_put(c, "schema_version", "7"); }, 1, "schema version 7 is not 8"},
      {"no version", [](Connection& c) { (void)c.execute("DELETE FROM kv WHERE key = 'schema_version'"); }, 1,
       "no schema version recorded"},
      // What a first open killed before its tables were made leaves behind.
      {"no tables", [](Connection& c) { (void)c.exec("DROP TABLE kv"); }, 1, "no schema version recorded"},
  };
  for (const auto& c : cases) {
    // The case's position in the vector, 0 to 3, gives each round its own log and folder.
    LogCapture log(std::string("destroy-") + std::to_string(&c - cases.data()));
    const fs::path dir = scratch(std::string("destroy-") + std::to_string(&c - cases.data()));
    StateLock lock(dir / "state.lock");
    {
      auto conn = open_in(dir, 1, lock);
      ASSERT_TRUE(conn);
      ASSERT_TRUE(conn->execute("INSERT INTO kv (key, value) VALUES ('marker', 'old')"));
      // Runs as the last step before the block closes the connection, so the reopen finds the
      // damage on disk.
      c.damage(*conn);
    }
    auto conn = open_in(dir, c.reopen_key, lock);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().display();
    EXPECT_EQ(*kv_get(*conn, "marker"), std::nullopt) << c.name;
    EXPECT_TRUE(log.contains(std::string("[db] DESTROYING the local database — ") + c.reason +
                             ". This device's message history and MLS state are gone"))
        << c.name << "\n"
        << log.text();
  }
}

// The old file is not converted: neither its header nor its text may remain at that path, and the
// open goes on to make a new encrypted database there.
TEST(LocalDatabase, PlaintextDatabaseIsShreddedAndReplaced) {
  const fs::path dir = scratch("plaintext");
  const fs::path db = dir / "venlox_u1.db";
  write_plaintext_db(db);
  const auto before = fs::file_size(db);
  ASSERT_GT(before, 0u);
  struct stat st_before {};
  ::stat(db.c_str(), &st_before);
  StateLock lock(dir / "state.lock");
  auto conn = open_in(dir, 3, lock);
  ASSERT_TRUE(conn) << conn.error().display();
  EXPECT_EQ(read_all(db).find("secret words"), std::string::npos);
  EXPECT_EQ(read_all(db).find("SQLite format 3"), std::string::npos);
  EXPECT_EQ(*kv_get(*conn, "schema_version"), std::optional<std::string>("8"));
}

TEST(FileSafety, ShredOverwritesWithZerosBeforeUnlinking) {
  const fs::path dir = scratch("shred");
  const fs::path p = dir / "f.db";
  {
    std::ofstream out(p, std::ios::binary);
    out << std::string(100000, 'A');
  }
  // Keep a second name for the inode to watch its bytes after the unlink.
  const fs::path witness = dir / "witness";
  // Both names share one inode, so the data stays reachable after f.db is unlinked. A plain unlink
  // would leave witness at 100000 bytes; size 0 shows that the file itself was emptied first.
  fs::create_hard_link(p, witness);
  auto opened = open_database_file_nofollow(p);
  ASSERT_TRUE(opened && std::holds_alternative<OpenedFile>(*opened));
  ASSERT_TRUE(shred_and_unlink(p, std::move(std::get<OpenedFile>(*opened)), false));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(fs::file_size(witness), 0u);
}

// The rename leaves the open descriptor on the file now called "moved", while the path names a new
// one. The helper must notice that the two differ and refuse, or it would delete a file it never
// looked at.
TEST(FileSafety, SwappedPathIsNeverUnlinked) {
  const fs::path dir = scratch("swap");
  const fs::path p = dir / "f.db";
  { std::ofstream(p) << "encrypted-looking"; }
  auto opened = open_database_file_nofollow(p);
  ASSERT_TRUE(opened && std::holds_alternative<OpenedFile>(*opened));
  fs::rename(p, dir / "moved");
  { std::ofstream(p) << "another file"; }
  auto r = shred_and_unlink(p, std::move(std::get<OpenedFile>(*opened)), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "remove " + p.string() + ": the path no longer names the file that was opened; refusing to unlink it");
  EXPECT_TRUE(fs::exists(p));
}

TEST(FileSafety, ShortFilesAreNotPlaintextAndSymlinksAreNotFollowed) {
  const fs::path dir = scratch("probe");
  const fs::path shortf = dir / "short";
  { std::ofstream(shortf) << "SQLite"; }
  auto opened = open_database_file_nofollow(shortf);
  ASSERT_TRUE(opened && std::holds_alternative<OpenedFile>(*opened));
  // Six bytes are too few for the full header, and that counts as "not plaintext" rather than as a
  // read error.
  EXPECT_EQ(*probe_plaintext_header(std::get<OpenedFile>(*opened).fd.get(), shortf), false);

  const fs::path target = dir / "target";
  write_plaintext_db(target);
  fs::create_symlink(target, dir / "link");
  auto link = open_database_file_nofollow(dir / "link");
  ASSERT_TRUE(link);
  // A link and a missing file are both reported as values of a successful result, so callers tell
  // them apart by type and not through an error.
  EXPECT_TRUE(std::holds_alternative<FileNotRegular>(*link));
  EXPECT_TRUE(std::holds_alternative<FileAbsent>(*open_database_file_nofollow(dir / "missing")));
}

// The target is a plaintext database on purpose: if the open followed the link, the plaintext
// check would shred a file outside its own path. The link is left in place as well.
TEST(LocalDatabase, SymlinkAtTheDatabasePathIsRefusedAndItsTargetUntouched) {
  LogCapture log("symlink");
  const fs::path dir = scratch("symlink");
  const fs::path target = dir / "elsewhere.db";
  write_plaintext_db(target);
  const std::string target_bytes = read_all(target);
  fs::create_symlink(target, dir / "venlox_u1.db");
  StateLock lock(dir / "state.lock");
  auto conn = open_in(dir, 1, lock);
  EXPECT_TRUE(log.contains("is not a regular file (a symlink, or something stranger), so the plaintext-database "
                           "check is skipped"));
  // Connections never follow a link either, so the open ends with SQLite's error and the
  // file the link points at keeps its bytes.
  EXPECT_FALSE(conn);
  EXPECT_EQ(read_all(target), target_bytes);
  EXPECT_TRUE(fs::is_symlink(dir / "venlox_u1.db"));
}

TEST(FileSafety, DestroyRemovesALinkNotItsTargetAndLeavesADirectoryCompanion) {
  LogCapture log("destroy-link");
  const fs::path dir = scratch("destroy-link");
  const fs::path target = dir / "target";
  { std::ofstream(target) << "keep me"; }
  const fs::path db = dir / "venlox_u1.db";
  fs::create_symlink(target, db);
  fs::create_directory(db.string() + "-wal");
  ASSERT_TRUE(destroy_database_files(db));
  // symlink_status looks at the name itself; a plain exists would follow a link and report on its
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(db)));
  EXPECT_EQ(read_all(target), "keep me");
  // A directory in the place of the -wal file is left alone and logged, and the destroy still
  // counts as a success.
  EXPECT_TRUE(fs::is_directory(db.string() + "-wal"));
  EXPECT_TRUE(log.contains(".db-wal is not a regular file; leaving it alone."));
}

// The id becomes part of the file name, so an empty id, a slash, ".." and a space are all refused
// with one message, before a path is built from them.
TEST(LocalDatabase, MalformedUserIdIsRefused) {
  const fs::path dir = scratch("userid");
  StateLock lock(dir / "state.lock");
  for (const char* id : {"", "a/b", "..", "x y"}) {
    auto conn = open_local_database(dir, id, key_of(1), lock);
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().display(), "refusing to build a local database path for a malformed user_id");
  }
}
