// A rebuild of the search index over 200,000 messages, killed (SIGKILL) part-way in a second
// process of the same account: the index is left owing the rest, the next unlock's upkeep
// finishes it, searches say "indexing" until it has, and then they find what they found
// before the rebuild.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/core.h>

#include "../../support/mls_testbed_fixture.hpp"
#include "venlox/core/db/search_index.hpp"
#include "venlox/core/db/upkeep.hpp"
#include "venlox/engine/pin/unlock.hpp"
#include "venlox/engine/search/search_execution.hpp"

namespace venlox::engine::testing {
namespace {

constexpr int kMessages = 200000;
// The reset is the first commit of a rebuild and each batch one more: the process dies while
// the 29th batch commits, so 28 batches are in the index.
constexpr int kKillAtCommit = 30;
const std::vector<std::uint8_t> kDbKey(32, 7);

struct KillAtCommit {
  int commits = 0;
};
int kill_at_commit(void* arg) {
  if (++static_cast<KillAtCommit*>(arg)->commits == kKillAtCommit) ::raise(SIGKILL);
  return 0;
}

class SearchRebuildCrashTest : public MlsTestbedTest {
 protected:
  core::db::Connection& db() { return *state().db()->connection; }
  // Under the database's lock: after the unlock its upkeep (the reclaim of free pages) may
  // still be using the connection when the last counts are read.
  std::int64_t count(const std::string& sql) {
    auto guard = run(state().db()->mutex.lock());
    auto n = db().query_optional_integer(sql);
    EXPECT_TRUE(n && *n) << sql;
    return n && *n ? **n : -1;
  }

  // The rows as ingest leaves them, written straight into the table in one transaction:
  // "hello" in every message, "tulip" in every seventh, one second apart.
  void seed_messages() {
    auto guard = run(state().db()->mutex.lock());
    ASSERT_TRUE(db().exec("BEGIN"));
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = fmt::format("m{:07}", i);
      const std::string content = fmt::format("hello number{}{}", i, i % 7 == 0 ? " tulip" : "");
      const std::string sent_at = fmt::format("2026-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 86400 / 28,
                                              1 + i / 86400 % 28, i / 3600 % 24, i / 60 % 60, i % 60);
      auto done = db().execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
          "VALUES (?1, 'c1', 'u2', X'ab01', ?2, ?3)",
          {std::string_view(id), std::string_view(content), std::string_view(sent_at)});
      ASSERT_TRUE(done) << done.error().display();
    }
    ASSERT_TRUE(db().exec("COMMIT"));
  }

  search::SearchPage search(const std::string& query) {
    auto page = run(search::search_messages(handle(), {.query = query, .sort = search::SearchSort::recent}));
    EXPECT_TRUE(page) << page.error().display();
    return page ? *page : search::SearchPage{};
  }

  // The second process: its own runtime and session on this test's data directory, the
  // database opened as an unlock opens it, then the rebuild, killed part-way. Exit codes
  // other than death by SIGKILL say which step failed.
  [[noreturn]] void run_killed_rebuild(const std::string& api_url, const core::net::CertificatePin& pin) {
    core::Runtime runtime{2, 2};
    auto session = open_child_session(runtime, dir_, api_url, pin);
    if (!session) ::_exit(2);
    auto state = session->state_handle();
    core::StateLock lock(dir_ / "child-state.lock");
    auto conn = core::db::open_local_database(dir_, kMlsUser, kDbKey, lock);
    if (!conn) ::_exit(3);
    KillAtCommit killer;
    sqlite3_commit_hook(conn->raw(), kill_at_commit, &killer);
    state->db()->connection.emplace(std::move(*conn));
    state->db_generation().fetch_add(1);
    auto rebuilt =
        boost::asio::co_spawn(runtime.executor(), search::rebuild_search_index(state), boost::asio::use_future).get();
    ::_exit(rebuilt ? 4 : 5);
  }
};

TEST_F(SearchRebuildCrashTest, AKilledRebuildIsFinishedByTheUpkeepAfterTheNextUnlock) {
  ASSERT_EQ(state().paths().server_data_dir(), dir_) << "the unlock below must open this test's database";
  seed_messages();
  run(core::db::search_index_upkeep(state().db()));
  const auto hello = search("hello");
  const auto tulip = search("tulip");
  // Page totals above a thousand are estimates: the index itself must hold every match, and
  // the same estimate must come back from the refilled index below.
  ASSERT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'hello'"), kMessages);
  ASSERT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'tulip'"), (kMessages + 6) / 7);
  ASSERT_NEAR(static_cast<double>(hello.total), kMessages, kMessages / 10.0);
  ASSERT_NEAR(static_cast<double>(tulip.total), (kMessages + 6) / 7, kMessages / 70.0);
  ASSERT_FALSE(hello.corpus.indexing);

  const pid_t child = ::fork();
  if (child == 0) run_killed_rebuild(testbed_.https_url(""), testbed_.pin());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "status " << status << " (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")\n" << log_text();
  EXPECT_EQ(count("SELECT count(*) FROM message_fts_docsize"), (kKillAtCommit - 2) * core::db::kBackfillChunkRows)
      << "the batches committed before the kill, nothing of the one under way";
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'search_index_backfilled'"), 0) << "the index owes the rest";

  // The restart: the database closed, then opened again by the unlock, which starts the upkeep.
  {
    auto guard = run(state().db()->mutex.lock());
    state().db()->connection.reset();
  }
  auto opened = run(activate_local_database(handle(), kMlsUser, crypto::SecretBytes(crypto::Bytes(kDbKey))));
  ASSERT_TRUE(opened) << opened.error().display();

  // Searches run between the upkeep's batches: "indexing" with part of the index, until it
  // ends; each answer after the first that is not indexing has every message again.
  std::vector<std::pair<bool, std::int64_t>> seen;
  for (int tries = 0; tries < 6000; ++tries) {
    const auto page = search("hello");
    seen.emplace_back(page.corpus.indexing, page.total);
    if (!page.corpus.indexing) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(seen.empty());
  ASSERT_FALSE(seen.back().first) << "the upkeep never ended";
  EXPECT_TRUE(seen.front().first) << "the first search after the unlock finds the index still owing";
  EXPECT_LT(seen.front().second, kMessages) << "while indexing, the part indexed so far is found";
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_TRUE(seen[i].first) << "indexing until the end, at " << i;

  // The frequent words' counts, which the rebuild forgot, are read again once the backfill
  // has ended; the totals below come from them, as the first ones did.
  std::int64_t counts_back = 0;
  for (int tries = 0; tries < 3000 && counts_back == 0; ++tries) {
    counts_back = count("SELECT count(*) FROM kv WHERE key = 'search_term_counts_rows'");
    if (counts_back == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(counts_back, 1) << "the upkeep never read the term counts again";
  const auto hello_after = search("hello");
  const auto tulip_after = search("tulip");
  EXPECT_EQ(hello_after.total, hello.total);
  EXPECT_EQ(tulip_after.total, tulip.total);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'tulip'"), (kMessages + 6) / 7);
  EXPECT_FALSE(tulip_after.corpus.indexing);
  EXPECT_EQ(hello_after.corpus.message_count, kMessages);
  EXPECT_EQ(count("SELECT count(*) FROM message_fts_docsize"), kMessages) << "each message indexed once";
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'search_index_backfilled' AND value = '1'"), 1);
}

}  // namespace
}  // namespace venlox::engine::testing
