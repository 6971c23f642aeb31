#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/core.h>

#include "db_test_support.hpp"
#include "statement_gate.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/reading_connection.hpp"
#include "venlox/core/db/schema.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/search_term_counts.hpp"
#include "venlox/core/db/upkeep.hpp"
#include "venlox/core/db/upkeep_gate.hpp"

using namespace venlox::core;
using namespace venlox::core::db;
using namespace dbtest;
using venlox::testing::ended_beside;
using venlox::testing::StatementGate;
namespace asio = boost::asio;

namespace {

class Upkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    log_ = std::make_unique<LogCapture>("upkeep-" + name);
    dir_ = scratch("upkeep-" + name);
    lock_ = std::make_unique<StateLock>(dir_ / "state.lock");
    auto conn = open_local_database(dir_, "u1", key_of(2), *lock_);
    ASSERT_TRUE(conn) << conn.error().display();
    slot_->connection.emplace(std::move(*conn));
  }
  Connection& c() { return *slot_->connection; }
  std::int64_t count(std::string_view sql) { return **c().query_optional_integer(sql); }
  void run(asio::awaitable<void> task) {
    io_.restart();
    asio::co_spawn(io_, std::move(task), asio::detached);
    io_.run();
  }
  void insert_messages(int n, int deleted_every = 0) {
    ASSERT_TRUE(c().exec("BEGIN"));
    for (int i = 0; i < n; ++i) {
      const std::string id = fmt::format("m{}", i);
      const std::string text = fmt::format("kiwi number{}", i);
      const bool deleted = deleted_every > 0 && i % deleted_every == 0;
      ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                              "deleted_at) VALUES (?1, 'c', 's', x'', ?2, '1', ?3)",
                              {std::string_view(id), std::string_view(text),
                               deleted ? SqlValue(std::string_view("gone")) : SqlValue(nullptr)}));
    }
    ASSERT_TRUE(c().exec("COMMIT"));
  }
  std::int64_t matches(std::string_view q) {
    return **c().query_optional_integer("SELECT count(*) FROM message_fts WHERE message_fts MATCH ?1", {q});
  }
  // A reader of the account database on the fixture's pool, opened as the program opens one.
  ReadingConnection reader() {
    auto opened = open_reading_connection(dir_ / "venlox_u1.db", key_of(2));
    EXPECT_TRUE(opened) << opened.error().display();
    return ReadingConnection{std::make_shared<Connection>(std::move(*opened)), &pool_};
  }
  // The index as a build before this one left it: sound, and checked by that build.
  void checked_by_an_older_build() {
    ASSERT_TRUE(rebuild_search_index_now(c()));
    ASSERT_TRUE(kv_put(c(), "search_checked_build", "an older build"));
  }

  std::unique_ptr<LogCapture> log_;
  fs::path dir_;
  std::unique_ptr<StateLock> lock_;
  asio::io_context io_;
  asio::thread_pool pool_{1};
  std::shared_ptr<DatabaseSlot> slot_ = std::make_shared<DatabaseSlot>(io_.get_executor());
};

TEST_F(Upkeep, MissingVersionResetsAndBackfillsInChunksThenSkipsNextTime) {
  insert_messages(4500, /*deleted_every=*/10);
  ASSERT_TRUE(c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, "
                          "undecryptable) VALUES ('lost', 'c', 's', x'', NULL, '1', 'failed')"));
  ASSERT_TRUE(c().execute("DELETE FROM kv WHERE key = 'search_text_version'"));
  run(search_index_upkeep(slot_));
  EXPECT_TRUE(log_->contains("[search] index upkeep: Reset in "));
  EXPECT_TRUE(log_->contains("[search] search text version changed; reindexing"));
  EXPECT_EQ(matches("kiwi"), 4050);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts_docsize"), 4050);
  EXPECT_EQ(*kv_get(c(), "search_index_backfilled"), std::optional<std::string>("1"));
  EXPECT_EQ(*kv_get(c(), "search_text_version"), std::optional<std::string>("3"));
  EXPECT_EQ(*kv_get(c(), "search_checked_build"), std::optional<std::string>(search_build_id()));

  // The backfill is followed by the frequent words' counts: "kiwi" is in every indexed message.
  EXPECT_TRUE(log_->contains("[search] term counts: 1 frequent word(s) of 4050 indexed message(s) in "));
  EXPECT_EQ(*frequent_term_docs(c(), "kiwi"), std::optional<std::int64_t>(4050));
  EXPECT_EQ(*frequent_term_docs(c(), "number7"), std::nullopt);

  run(search_index_upkeep(slot_));
  EXPECT_TRUE(log_->contains("[search] index upkeep: Skipped in "));
  const std::string text = log_->text();
  const auto first = text.find("[search] term counts: ");
  EXPECT_EQ(text.find("[search] term counts: ", first + 1), std::string::npos)
      << "counts the index has not drifted from are not read again";
}

TEST_F(Upkeep, NewBuildChecksOnceAndCorruptIndexIsRepairedInTheSameStep) {
  insert_messages(50);
  ASSERT_TRUE(rebuild_search_index_now(c()));
  run(search_index_upkeep(slot_));
  EXPECT_TRUE(log_->contains("[search] index upkeep: Checked in "));
  EXPECT_EQ(*kv_get(c(), "search_checked_build"), std::optional<std::string>(search_build_id()));
  EXPECT_TRUE(log_->contains("[search] term counts: 0 frequent word(s) of 50 indexed message(s) in "));
  // Counts read at 20 rows, 50 now: far more than the drift allowed, but too few messages for
  // any word to be frequent, so the term list is not read again.
  ASSERT_TRUE(kv_put(c(), "search_term_counts_rows", "20"));
  EXPECT_FALSE(*term_counts_stale(c()));
  ASSERT_TRUE(kv_put(c(), "search_term_counts_rows", "5000"));
  EXPECT_TRUE(*term_counts_stale(c())) << "a frequent word's count may be stored: 50 rows are far from 5,000";

  // Damage the index's segment pages behind its back.
  ASSERT_TRUE(c().execute("UPDATE message_fts_data SET block = zeroblob(length(block)) WHERE id > 10"));
  ASSERT_FALSE(search_index_integrity_check(c()));
  ASSERT_TRUE(kv_put(c(), "search_checked_build", "an older build"));
  run(search_index_upkeep(slot_));
  EXPECT_TRUE(log_->contains("[search] index upkeep: Repaired in "));
  EXPECT_TRUE(log_->contains("[search] FTS index failed integrity-check; rebuilt"));
  EXPECT_TRUE(search_index_integrity_check(c()));
  EXPECT_EQ(matches("kiwi"), 50);
}

// The check reads the whole index (seconds at a million messages) through its reader: a
// command that comes while it reads (here once the check reads the index's segments) gets
// the slot at once, before the check has recorded anything.
TEST_F(Upkeep, ACommandIsAnsweredWhileTheIndexCheckReads) {
  insert_messages(50);
  checked_by_an_older_build();
  ReadingConnection checking = reader();
  const auto held = checking.connection;
  bool answered = false;
  std::optional<std::int64_t> listed;
  std::optional<std::string> recorded_then;
  StatementGate gate(held->raw(), "_idx", [&] {
    answered = ended_beside(io_.get_executor(), [&]() -> asio::awaitable<void> {
      auto guard = co_await slot_->mutex.lock();
      listed = *c().query_optional_integer("SELECT count(*) FROM message");
      recorded_then = *kv_get(c(), "search_checked_build");
    });
  });
  run(search_index_upkeep(slot_, std::move(checking)));
  ASSERT_TRUE(gate.reached()) << "the check reads the index's segments";
  EXPECT_TRUE(answered) << "the command waited for the check";
  EXPECT_EQ(listed, std::optional<std::int64_t>(50));
  EXPECT_EQ(recorded_then, std::optional<std::string>("an older build")) << "answered before the check ended";
  EXPECT_TRUE(log_->contains("[search] index upkeep: Checked in ")) << log_->text();
  EXPECT_EQ(*kv_get(c(), "search_checked_build"), std::optional<std::string>(search_build_id()));
}

// A message written while the check reads an older state is indexed by the triggers (or by
// the repair's rebuild), so the build the check records holds for it too: it is found, and
// the index passes the index's own check afterwards.
TEST_F(Upkeep, AMessageWrittenDuringTheIndexCheckIsInTheIndexItRecords) {
  struct Case {
    std::string word;
    bool damaged;
    std::string outcome;
  };
  const std::vector<Case> cases = {{"sound", false, "Checked"}, {"damaged", true, "Repaired"}};
  insert_messages(50);
  for (const auto& k : cases) {
    checked_by_an_older_build();
    if (k.damaged) {
      ASSERT_TRUE(c().execute("UPDATE message_fts_data SET block = zeroblob(length(block)) WHERE id > 10"));
    }
    ReadingConnection checking = reader();
    const auto held = checking.connection;
    bool written = false;
    StatementGate gate(held->raw(), "_idx", [&] {
      ended_beside(io_.get_executor(), [&]() -> asio::awaitable<void> {
        auto guard = co_await slot_->mutex.lock();
        const std::string text = "papaya " + k.word;
        written = c().execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                              "VALUES (?1, 'c', 's', x'', ?2, '2')",
                              {std::string_view(k.word), std::string_view(text)})
                      .has_value();
      });
    });
    run(search_index_upkeep(slot_, std::move(checking)));
    ASSERT_TRUE(gate.reached()) << k.word;
    EXPECT_TRUE(written) << k.word;
    EXPECT_TRUE(log_->contains("[search] index upkeep: " + k.outcome + " in ")) << k.word << log_->text();
    EXPECT_EQ(*kv_get(c(), "search_checked_build"), std::optional<std::string>(search_build_id())) << k.word;
    EXPECT_TRUE(search_index_integrity_check(c())) << k.word;
    EXPECT_EQ(matches("papaya AND " + k.word), 1) << k.word;
    EXPECT_EQ(matches("kiwi"), 50) << k.word;
  }
}

// After an unlock the upkeep waits at the slot's gate: a reindex empties the whole index in one
// step under the slot's lock, and the screen after the PIN reads through that lock. Here the
// reads come after the upkeep has asked for the slot, and are still served before its first
// step; the first page opens the gate, and the upkeep then runs to its end. A gate that nobody
// opens holds it no longer than its bound.
TEST_F(Upkeep, TheUpkeepWaitsAtTheGateForTheFirstScreensReads) {
  struct Case {
    std::string name;
    std::chrono::milliseconds bound;
    bool page_read;
  };
  const std::vector<Case> cases = {{"opened by the first page", std::chrono::hours(1), true},
                                   {"opened by its bound", std::chrono::milliseconds(0), false}};
  insert_messages(60);
  for (const auto& k : cases) {
    ASSERT_TRUE(c().execute("DELETE FROM kv WHERE key = 'search_text_version'"));
    close_upkeep_gate(slot_->upkeep_gate, k.bound);
    std::vector<std::string> screen_saw;
    io_.restart();
    asio::co_spawn(io_, search_index_upkeep(slot_), asio::detached);
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (const char* read : {"list", "page"}) {
            auto guard = co_await slot_->mutex.lock();
            auto version = *kv_get(c(), "search_text_version");
            screen_saw.push_back(std::string(read) + (version ? " after the reset" : " before the reset"));
          }
          if (k.page_read) open_upkeep_gate(slot_->upkeep_gate);
        },
        asio::detached);
    io_.run();
    if (k.page_read) {
      EXPECT_EQ(screen_saw, (std::vector<std::string>{"list before the reset", "page before the reset"})) << k.name;
    }
    EXPECT_EQ(*kv_get(c(), "search_text_version"), std::optional<std::string>("3")) << k.name;
    EXPECT_EQ(*kv_get(c(), "search_index_backfilled"), std::optional<std::string>("1")) << k.name;
    EXPECT_EQ(matches("kiwi"), 60) << k.name;
  }
}

TEST_F(Upkeep, ReclaimReturnsEveryFreePageInStepsAndLogsOnce) {
  ASSERT_TRUE(c().exec("CREATE TABLE filler (b BLOB)"));
  ASSERT_TRUE(c().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
                       "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  ASSERT_TRUE(c().exec("DELETE FROM filler"));
  const std::int64_t free_pages = count("PRAGMA freelist_count");
  ASSERT_GT(free_pages, 1000);
  run(free_page_reclaim(slot_));
  EXPECT_EQ(count("PRAGMA freelist_count"), 0);
  EXPECT_TRUE(log_->contains(fmt::format("[db] returned {} free page(s) to the disk in ", free_pages))) << log_->text();
  EXPECT_EQ(fs::file_size(dir_ / "venlox_u1.db-wal"), 0u);  // truncated once, after the reclaim
}

// Between its steps the reclaim lets other work at the database; whatever that work does
// (here: the account closed, as a sign-out does), the reclaim may hold none of the
// connection's statements meanwhile. One it still held would be handed back into a
// connection already gone, and the closed database would stay open behind it.
TEST_F(Upkeep, ReclaimHoldsNoStatementWhileItLetsOthersIn) {
  ASSERT_TRUE(c().exec("CREATE TABLE filler (b BLOB)"));
  ASSERT_TRUE(c().exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                       "INSERT INTO filler SELECT randomblob(3000) FROM n"));
  ASSERT_TRUE(c().exec("DELETE FROM filler"));
  ASSERT_GT(count("PRAGMA freelist_count"), 250);  // more than one step
  io_.restart();
  asio::co_spawn(io_, free_page_reclaim(slot_), asio::detached);
  asio::co_spawn(
      io_,
      [slot = slot_]() -> asio::awaitable<void> {
        auto guard = co_await slot->mutex.lock();
        slot->connection.reset();
      },
      asio::detached);
  io_.run();
  EXPECT_FALSE(slot_->connection);
  int open_files = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = fs::read_symlink(fd.path(), error);
    if (!error && target.filename() == "venlox_u1.db") ++open_files;
  }
  EXPECT_EQ(open_files, 0) << "the closed database is still open";
}

TEST_F(Upkeep, EmptySlotEndsTasksWithoutALogLine) {
  slot_->connection.reset();
  const std::string before = log_->text();
  run(search_index_upkeep(slot_));
  run(free_page_reclaim(slot_));
  EXPECT_EQ(log_->text(), before);
}

}  // namespace
