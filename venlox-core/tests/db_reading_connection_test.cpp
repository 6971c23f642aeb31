/*
 * Tests the separate read-only connection to an account database. One test holds a read on the
 * runtime's blocking pool and shuts the runtime down to see the read interrupted; the other tries
 * a write and a different key. In both, the account's main connection stays open beside the
 * reader.
 */
#include <atomic>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "condition_wait.hpp"
#include "db_test_support.hpp"
#include "statement_gate.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/reading_connection.hpp"

using namespace venlox::core;
using namespace venlox::core::db;
using namespace dbtest;
using venlox::testing::StatementGate;
using venlox::testing::wait_until;
namespace asio = boost::asio;

// A check still reading when the program ends is interrupted: the blocking pool it reads on
// is joined at shutdown, which would otherwise wait for the whole read (seconds at a million
// messages). The read is held at its statement until the interruption comes, or the limit.
TEST(ReadingConnection, AReadStillRunningAtShutdownIsInterrupted) {
  const auto dir = scratch("reading-shutdown");
  StateLock lock(dir / "state.lock");
  auto conn = open_local_database(dir, "u1", key_of(3), lock);
  ASSERT_TRUE(conn) << conn.error().display();
  // Adds twenty messages, m1 to m20. So few are enough because the gate, not the amount of data,
  // keeps the read running.
  ASSERT_TRUE(conn->exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) "
                         "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                         "SELECT 'm' || i, 'c', 's', x'', 'text', '1' FROM n"));
  auto opened = open_reading_connection(dir / "venlox_u1.db", key_of(3));
  ASSERT_TRUE(opened) << opened.error().display();

  auto runtime = std::make_unique<Runtime>(2, 1);
  DatabaseSlot slot(runtime->executor());
  ReadingConnection reader = reading_on(*runtime, std::move(*opened));
  sqlite3* raw = reader.connection->raw();
  // These flags are set while the read runs on the pool and are checked from the test's own
  // thread, hence atomic.
  std::atomic<bool> reading{false};
  std::atomic<bool> interrupted{false};
  std::atomic<bool> read_failed{false};
  // The order in the callback matters: reading is set before the wait, because the test calls
  // shutdown only once it sees that flag, and the awaited interruption comes from that shutdown.
  // The other way round, the wait could end only at its limit.
  StatementGate gate(raw, "FROM message", [&] {
    reading = true;
    interrupted = wait_until([&] { return sqlite3_is_interrupted(raw) != 0; });
  });
  auto read = [&read_failed](Connection& c) -> CoreResult<std::int64_t> {
    auto n = c.query_optional_integer("SELECT count(*) FROM message WHERE content IS NOT NULL");
    read_failed = !n.has_value();
    if (!n) return std::unexpected(n.error());
    return n->value_or(0);
  };
  asio::co_spawn(runtime->executor(), read_committed_state(slot, &reader, read), asio::detached);
  ASSERT_TRUE(wait_until([&] { return reading.load(); })) << "the read began";
  // The pool has been joined when this returns, so the flags checked next no longer change.
  runtime->shutdown();
  EXPECT_TRUE(interrupted) << "the shutdown let the read run on";
  EXPECT_TRUE(read_failed) << "the interrupted read ended at once, with an error";
}

// The reader is read-only: a write through it fails, and the slot's database is unchanged.
TEST(ReadingConnection, TheReaderCannotWrite) {
  const auto dir = scratch("reading-only");
  StateLock lock(dir / "state.lock");
  auto conn = open_local_database(dir, "u1", key_of(4), lock);
  ASSERT_TRUE(conn) << conn.error().display();
  auto reader = open_reading_connection(dir / "venlox_u1.db", key_of(4));
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(**reader->query_optional_text("SELECT value FROM kv WHERE key = 'schema_version'"),
            **conn->query_optional_text("SELECT value FROM kv WHERE key = 'schema_version'"))
      << "the reader reads the database with the same key";
  EXPECT_FALSE(reader->exec("INSERT INTO kv (key, value) VALUES ('through the reader', 'x')"));
  // Counted through the main connection, so the check does not rest on the reader's own view.
  EXPECT_EQ(**conn->query_optional_integer("SELECT count(*) FROM kv WHERE key = 'through the reader'"), 0);
  EXPECT_EQ(database_file(*reader), database_file(*conn));
  // SQLCipher does not test a key when it is set; a wrong one shows when the first page is read,
  // so the open succeeds and the query fails.
  auto other_key = open_reading_connection(dir / "venlox_u1.db", key_of(5));
  ASSERT_TRUE(other_key) << "nothing is read until the first statement";
  EXPECT_FALSE(other_key->query_optional_integer("SELECT count(*) FROM kv")) << "another key does not read it";
}
