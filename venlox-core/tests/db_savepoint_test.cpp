// The savepoint guard: what lands when a guard is committed, dropped, or nested.
#include <gtest/gtest.h>

#include "db_test_support.hpp"
#include "venlox/core/db/savepoint.hpp"

namespace venlox::core::db {
namespace {

class SavepointTest : public dbtest::OpenedDatabase {
 protected:
  // The second argument picks the database key, and key_of(3) style numbers keep each fixture's
  // file apart by key as well as by name.
  void SetUp() override { open_database("savepoint-", 3); }
  void put(std::string_view key) {
    // ASSERT_TRUE returns only from this helper, so after a failed insert the calling test goes on
    // and its row count shows the loss.
    ASSERT_TRUE(c().execute("INSERT INTO kv (key, value) VALUES (?1, '1')", {key}));
  }
  // Counting only keys that start with sp- keeps other kv entries out of the totals.
  std::int64_t rows() { return count("SELECT COUNT(*) FROM kv WHERE key LIKE 'sp-%'"); }
};

TEST_F(SavepointTest, CommittedChangesStayAndDroppedOnesGo) {
  {
    auto kept = Savepoint::begin(c(), "unit");
    ASSERT_TRUE(kept) << kept.error().display();
    put("sp-kept");
    ASSERT_TRUE(kept->commit());
  }
  {
    // The name is used again after the first guard has ended, and the lack of a commit before the
    // closing brace is what undoes the insert.
    auto dropped = Savepoint::begin(c(), "unit");
    ASSERT_TRUE(dropped);
    put("sp-dropped");
  }
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM kv WHERE key = 'sp-kept'"), 1);
  // Nothing is left open: the connection is back in autocommit mode.
  EXPECT_NE(sqlite3_get_autocommit(c().raw()), 0);
}

TEST_F(SavepointTest, NestedUnitsFollowTheOutermost) {
  struct Case {
    const char* name;
    bool commit_inner;
    bool commit_outer;
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {"both committed", true, true, 2},
      {"inner committed, outer dropped", true, false, 0},
      {"inner dropped, outer committed", false, true, 1},
      {"both dropped", false, false, 0},
  };
  for (const Case& k : cases) {
    // Rows kept by one case would spoil the next: the first leaves two, and the second expects
    // none.
    ASSERT_TRUE(c().execute("DELETE FROM kv WHERE key LIKE 'sp-%'"));
    {
      auto outer = Savepoint::begin(c(), "unit");
      ASSERT_TRUE(outer) << k.name;
      put("sp-outer");
      {
        // SQLite resolves a savepoint name to the most recent one that bears it, so the inner
        // guard can share the outer's name without ending the outer unit.
        auto inner = Savepoint::begin(c(), "unit");
        ASSERT_TRUE(inner) << k.name;
        put("sp-inner");
        if (k.commit_inner) { ASSERT_TRUE(inner->commit()) << k.name; }
      }
      // An inner commit only hands its rows to the outer unit. In the second case both inserts
      // succeed, yet the dropped outer guard takes both away and 0 rows remain.
      if (k.commit_outer) { ASSERT_TRUE(outer->commit()) << k.name; }
    }
    EXPECT_EQ(rows(), k.rows_after) << k.name;
    EXPECT_NE(sqlite3_get_autocommit(c().raw()), 0) << k.name;
  }
}

TEST_F(SavepointTest, ExplicitRollbackUndoesAndCommitAfterwardsKeepsNothing) {
  auto unit = Savepoint::begin(c(), "unit");
  ASSERT_TRUE(unit);
  put("sp-undone");
  unit->rollback();
  EXPECT_EQ(rows(), 0);
  // Committing a unit that was already rolled back reports success and brings nothing back.
  EXPECT_TRUE(unit->commit());
  EXPECT_EQ(rows(), 0);
}

TEST_F(SavepointTest, OnlyPlainIdentifiersAreNames) {
  // SQLite takes no bound parameter for a savepoint name, so the name becomes part of the
  // statement text and has to be checked before use.
  for (const char* name : {"", "1unit", "unit; DROP TABLE kv", "unit name", "unit'"}) {
    auto refused = Savepoint::begin(c(), name);
    EXPECT_FALSE(refused) << name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'kv'"), 1);
  EXPECT_NE(sqlite3_get_autocommit(c().raw()), 0);
}

}  // namespace
}  // namespace venlox::core::db
