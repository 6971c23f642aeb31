/*
 * Exercises the age-based clean-up of an account database and the conversions that an open applies
 * to older layouts. The pruning tests put rows of chosen ages or values into a freshly opened
 * database, call the functions directly and read back what is left. The upgrade tests build an old
 * layout in a scratch folder, close it, and open it through open_local_database with the same key.
 * The two digest tests then open it once more, since a conversion must happen a single time.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "db_test_support.hpp"
#include "venlox/core/db/schema.hpp"

using namespace venlox::core;
using namespace venlox::core::db;
using namespace dbtest;

namespace {

class Pruning : public OpenedDatabase {
 protected:
  void SetUp() override { open_database("prune-", 4); }
  // OR REPLACE lets each case overwrite the setting of the one before, so a test can run through
  // many values on one database.
  void set_retention(const char* value) {
    ASSERT_TRUE(c().execute("INSERT OR REPLACE INTO ui_state (key, value) VALUES ('message_retention_days', ?1)",
                            {std::string_view(value)}));
  }
};

TEST_F(Pruning, RetentionSettingParsing) {
  EXPECT_EQ(*ui_state_get_i64(c()), 0);  // no row
  // Spaces around the number and a sign are accepted, and a negative value comes back as it is.
  // Text that is not one whole number gives 0, as does 99999999999999999999, which is past the
  // int64 maximum of about 9.2e18. A missing row gives 0 too, so the result does not tell these
  // apart.
  const std::vector<std::pair<const char*, std::int64_t>> cases = {
      {"30", 30}, {" 30 ", 30}, {"+7", 7}, {"-5", -5}, {"abc", 0}, {"", 0}, {"99999999999999999999", 0}, {"3 0", 0}};
  for (const auto& [text, days] : cases) {
    set_retention(text);
    EXPECT_EQ(*ui_state_get_i64(c()), days) << "'" << text << "'";
  }
  // x'35' is the byte of the character 5, so as text it would read as 5 days. SQLite keeps a blob
  // a blob whatever the column's affinity, and the storage type alone makes this read fail.
  ASSERT_TRUE(c().execute("UPDATE ui_state SET value = x'35' WHERE key = 'message_retention_days'"));
  EXPECT_FALSE(ui_state_get_i64(c()));  // a blob, not text: an error
}

TEST_F(Pruning, FourHundredDayPrunesStaleMarkAndRotationMarker) {
  // The ages 401 and 399 days lie on either side of the 400-day limit, a day away from it, so the
  // moments between the insert and the prune cannot change the outcome.
  ASSERT_TRUE(c().exec(
      "INSERT INTO known_envelope (id, kind, recorded_at) VALUES ('a', 'own', datetime('now', '-401 days')), "
      "('b', 'own', datetime('now', '-399 days'));"
      "INSERT INTO envelope_digest (digest, envelope_id, recorded_at) VALUES (x'01', 'a', datetime('now', '-401 days')), "
      "(x'02', 'b', datetime('now', '-399 days'));"
      "INSERT INTO envelope_digest (digest, envelope_id) VALUES (x'03', 'c');"
      "INSERT INTO user_cache (id, username) VALUES ('u', 'name');"));
  prune_known_envelopes(c());
  prune_pending_message_changes(c());
  EXPECT_EQ(**c().query_optional_text("SELECT group_concat(id) FROM known_envelope"), "b");
  // The subquery sorts first because group_concat joins rows in the order they reach it.
  EXPECT_EQ(**c().query_optional_text("SELECT group_concat(envelope_id) FROM (SELECT envelope_id FROM envelope_digest "
                                      "ORDER BY envelope_id)"),
            "b,c")
      << "a digest goes at the same age as its envelope id; one written without a time is recorded now";
  // The cached row is still there afterwards. Its time is moved back to the epoch, so a check by
  // age counts it as old.
  mark_user_cache_stale(c());
  EXPECT_EQ(**c().query_optional_text("SELECT updated_at FROM user_cache"), "1970-01-01 00:00:00");
  // Recorded twice on purpose: the second call must leave the single row as it is, still with the
  // value 1.
  record_key_package_rotation_owed(c());
  record_key_package_rotation_owed(c());
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'key_package_rotation_owed' AND value = '1'"), 1);
}

TEST(OpenUpgrade, ExistingDatabaseWithoutAutoVacuumIsConvertedOnceAndReindexed) {
  const fs::path dir = scratch("upgrade-vacuum");
  const fs::path path = dir / "venlox_u1.db";
  const auto key = key_of(6);
  {
    // The inner scope closes this connection before open_local_database runs, so the conversion
    // does not meet a second open handle on the file.
    auto old = Connection::open(path);
    ASSERT_TRUE(old);
    ASSERT_TRUE(set_database_key(*old, key));
    ASSERT_TRUE(old->exec("PRAGMA auto_vacuum = NONE; CREATE TABLE kv (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                          "INSERT INTO kv VALUES ('schema_version', '8'), ('search_text_version', '1');"));
  }
  StateLock lock(dir / "state.lock");
  auto conn = open_local_database(dir, "u1", key, lock);
  ASSERT_TRUE(conn) << conn.error().display();
  // 2 is SQLite's value for incremental; 0 is none and 1 is full.
  EXPECT_EQ(**conn->query_optional_integer("PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(*kv_get(*conn, "search_text_version"), std::nullopt);  // the upkeep will reindex
  EXPECT_TRUE(ensure_incremental_auto_vacuum(*conn));              // already incremental: untouched
}

TEST(OpenUpgrade, AnEnvelopeDigestTableWithoutTimesIsGivenTheConversionTimeOnce) {
  const fs::path dir = scratch("upgrade-digest-time");
  const auto key = key_of(7);
  StateLock lock(dir / "state.lock");
  {
    // A full open makes the current layout first, so that the digest table swapped in below is the
    // only old part.
    auto made = open_local_database(dir, "u1", key, lock);
    ASSERT_TRUE(made) << made.error().display();
    // The table as databases made before its rows had a time hold it.
    ASSERT_TRUE(made->exec("DROP TABLE envelope_digest;"
                           "CREATE TABLE envelope_digest (digest BLOB PRIMARY KEY, envelope_id TEXT NOT NULL) "
                           "WITHOUT ROWID;"
                           "INSERT INTO envelope_digest VALUES (x'01', 'e1'), (x'02', 'e2');"));
  }
  std::string converted_at;
  // The second open meets the converted table and must leave its times alone. If every open
  // stamped the rows again, digests in an account opened daily would never reach the pruning age.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open == 0 ? "the open that converts" : "a later open");
    auto conn = open_local_database(dir, "u1", key, lock);
    ASSERT_TRUE(conn) << conn.error().display();
    // The times are text of the form YYYY-MM-DD HH:MM:SS, which sorts by date, so BETWEEN works on
    // them. Five minutes leave room for a slow run.
    EXPECT_EQ(**conn->query_optional_integer(
                  "SELECT count(*) FROM envelope_digest WHERE recorded_at BETWEEN datetime('now', '-5 minutes') "
                  "AND datetime('now')"),
              2);
    const auto times = **conn->query_optional_text("SELECT group_concat(recorded_at, '|') FROM envelope_digest");
    if (open == 0) converted_at = times;
    EXPECT_EQ(times, converted_at) << "the conversion time is given once";
    prune_known_envelopes(*conn);
    EXPECT_EQ(**conn->query_optional_integer("SELECT count(*) FROM envelope_digest"), 2)
        << "rows of unknown age are kept the full age from their conversion";
  }
}

// A digest table keyed by the whole digest, as older databases hold it, and the same table
// already set aside by an open killed before it moved the rows: either way the next open
// moves every row into the table in write order (oldest first), once, and a digest is found
// by its first bytes through the index.
TEST(OpenUpgrade, DigestsKeyedByTheirBytesMoveIntoWriteOrderOnceAndAreFoundByTheirFirstBytes) {
  constexpr std::string_view kKeyed =
      "(digest BLOB PRIMARY KEY, envelope_id TEXT NOT NULL, recorded_at TEXT NOT NULL) WITHOUT ROWID;";
  // The insert order is new, old, mid, while the times run old (January), mid (February), new
  // (March); the moved rows must follow the times.
  constexpr std::string_view kRows =
      " VALUES (x'ff01', 'e-new', '2026-03-01 00:00:00'), (x'0102', 'e-old', '2026-01-01 00:00:00'),"
      " (x'8000', 'e-mid', '2026-02-01 00:00:00');";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"keyed", fmt::format("DROP TABLE envelope_digest; CREATE TABLE envelope_digest {} INSERT INTO envelope_digest{}",
                            kKeyed, kRows)},
      {"set-aside", fmt::format("DROP TABLE envelope_digest; CREATE TABLE envelope_digest_by_bytes {} "
                                "INSERT INTO envelope_digest_by_bytes{}",
                                kKeyed, kRows)},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    const fs::path dir = scratch("upgrade-digest-order-" + name);
    const auto key = key_of(8);
    StateLock lock(dir / "state.lock");
    {
      auto made = open_local_database(dir, "u1", key, lock);
      ASSERT_TRUE(made) << made.error().display();
      ASSERT_TRUE(made->exec(setup));
    }
    for (int open = 0; open < 2; ++open) {
      SCOPED_TRACE(open == 0 ? "the open that moves the rows" : "a later open");
      auto conn = open_local_database(dir, "u1", key, lock);
      ASSERT_TRUE(conn) << conn.error().display();
      // Zero rules out both leftovers: the table set aside must be gone, and envelope_digest must
      // have a rowid, which the next query sorts by.
      EXPECT_EQ(**conn->query_optional_integer("SELECT count(*) FROM sqlite_master WHERE name = 'envelope_digest_by_bytes'"
                                               " OR (name = 'envelope_digest' AND sql LIKE '%WITHOUT ROWID%')"),
                0);
      EXPECT_EQ(**conn->query_optional_text(
                    "SELECT group_concat(envelope_id) FROM (SELECT envelope_id FROM envelope_digest ORDER BY rowid)"),
                "e-old,e-mid,e-new");
      // SQLite uses an index on an expression only if the query repeats that expression, hence the
      // substr condition. The full comparison then tells apart digests with the same first 8
      // bytes. x'8000' has just two bytes, so substr returns it whole.
      EXPECT_EQ(**conn->query_optional_text("SELECT envelope_id FROM envelope_digest"
                                            " WHERE substr(digest, 1, 8) = substr(x'8000', 1, 8) AND digest = x'8000'"),
                "e-mid");
      const std::vector<std::uint8_t> digest{0x80, 0x00};
      auto plan = conn->prepare(
          "EXPLAIN QUERY PLAN SELECT envelope_id FROM envelope_digest"
          " WHERE substr(digest, 1, 8) = substr(?1, 1, 8) AND digest = ?1",
          {Blob{digest}});
      ASSERT_TRUE(plan) << plan.error().display();
      // Column 3 of an EXPLAIN QUERY PLAN row is its detail text, which names the index a step
      // uses.
      std::string steps;
      while (*plan->step()) steps += *plan->text(3) + "\n";
      EXPECT_NE(steps.find("idx_envelope_digest_prefix"), std::string::npos) << steps;
    }
  }
}

}  // namespace
