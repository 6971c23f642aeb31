// Reading stored messages: the newest 50-record page of a 200,000-message conversation in a
// 1,000,000-row database, finished (queued edits laid over, sender names from a fresh user
// cache, so no directory request); and the fresh unread choice over the 1,000 newest ids of
// one conversation (what one ingest stores), three statements of at most 498 ids. The choice
// walks the conversation's order index from its newest row: ids far back in the history
// would cost a scan down to them.
#include <map>
#include <memory>

#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "bench_session.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/reading/message_pages.hpp"
#include "venlox/engine/reading/news.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace message_read_bench {

namespace {

using namespace venlox;

constexpr int kRows = 1'000'000;
constexpr int kConversations = 5;  // 200,000 messages each
constexpr int kSenders = 40;

// `rows` messages over the conversations, each tenth an undecryptable placeholder (no
// content, its reason kept beside it) when `placeholders` is set, and the senders' names.
void fill(core::db::Connection& db, int rows, bool placeholders) {
  if (!db.exec("BEGIN")) std::abort();
  for (int i = 0; i < rows; ++i) {
    const int conversation = i % kConversations;
    const int n = i / kConversations;
    const bool placeholder = placeholders && n % 10 == 9;
    const std::string content = fmt::format("message {} of the log", n);
    auto written = db.execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, undecryptable) "
        "VALUES (?1, ?2, ?3, X'00', ?4, ?5, ?6)",
        {std::string_view(fmt::format("m{}-{:07}", conversation, n)), std::string_view(fmt::format("c{}", conversation)),
         std::string_view(fmt::format("u{}", n % kSenders)),
         placeholder ? core::db::SqlValue{nullptr} : core::db::SqlValue{std::string_view(content)},
         std::string_view(fmt::format("2026-01-01T00:00:00.{:07}+00:00", n)),
         placeholder ? core::db::SqlValue{std::string_view("failed")} : core::db::SqlValue{nullptr}});
    if (!written) std::abort();
  }
  for (int s = 0; s < kSenders; ++s) {
    if (!db.execute("INSERT INTO user_cache (id, username, updated_at) VALUES (?1, ?2, datetime('now'))",
                    {std::string_view(fmt::format("u{}", s)), std::string_view(fmt::format("user{}", s))}))
      std::abort();
  }
  if (!db.exec("COMMIT")) std::abort();
}

// A signed-in session over a database filled as fill() fills it.
struct ReadBench {
  ReadBench(const std::string& name, int rows, bool placeholders) : session(name, 2, 2) {
    auto& state = session.session->state();
    lock = std::make_unique<core::StateLock>(session.dir / "read-state.lock");
    auto conn = core::db::open_local_database(session.dir / "db", "me", std::vector<std::uint8_t>(32, 3), *lock);
    if (!conn) std::abort();
    fill(*conn, rows, placeholders);
    state.db()->connection.emplace(std::move(*conn));
  }
  ~ReadBench() { session.session->state().db()->connection.reset(); }
  bench::BenchSession session;
  std::unique_ptr<core::StateLock> lock;
};

ReadBench& shared_bench() {
  static ReadBench bench("message-read", kRows, false);  // filled once for both benchmarks: a million rows take a while
  return bench;
}

void BM_FinishedPageOf50(benchmark::State& st) {
  auto& b = shared_bench();
  auto state = b.session.session->state_handle();
  for (auto _ : st) {
    auto page = b.session.run(engine::reading::read_conversation_page(state, "c2", 50, std::nullopt));
    if (!page || page->messages.size() != 50 || !page->messages.front().sender_username) st.SkipWithError("bad page");
  }
  st.SetItemsProcessed(st.iterations() * 50);
}
BENCHMARK(BM_FinishedPageOf50)->Unit(benchmark::kMicrosecond);

void BM_FreshUnreadLookup1000Ids(benchmark::State& st) {
  auto& b = shared_bench();
  auto& db = *b.session.session->state().db()->connection;
  engine::reading::NewsBatch batch{"c3", {}};
  // What an ingest just stored: the conversation's newest messages.
  for (int n = 199'000; n < 200'000; ++n) batch.message_ids.push_back(fmt::format("m3-{:07}", n));
  for (auto _ : st) {
    auto found = engine::reading::fresh_unread_lookup(db, "nobody", {batch});
    if (!found || found->size() != 1) st.SkipWithError("no fresh message found");
  }
  st.SetItemsProcessed(st.iterations() * 1000);
}
BENCHMARK(BM_FreshUnreadLookup1000Ids)->Unit(benchmark::kMicrosecond);

// A channel's page as read_channel_messages asks for it, the newest 25 or 200 rows, in databases
// of 10^5 and 10^6 stored messages over five conversations where every tenth row is an
// undecryptable placeholder (no content, its reason kept beside it).
ReadBench& channel_bench(int rows) {
  static std::map<int, std::unique_ptr<ReadBench>> made;  // each size filled once
  auto& bench = made[rows];
  if (!bench) bench = std::make_unique<ReadBench>(fmt::format("channel-page-{}", rows), rows, true);
  return *bench;
}

// Arguments: the stored rows, the page's rows.
void BM_ChannelPage(benchmark::State& st) {
  auto& b = channel_bench(static_cast<int>(st.range(0)));
  const auto limit = st.range(1);
  auto state = b.session.session->state_handle();
  for (auto _ : st) {
    auto page = b.session.run(engine::reading::read_conversation_page(state, "c1", limit, std::nullopt));
    if (!page || std::ssize(page->messages) != limit) st.SkipWithError("bad page");
  }
  st.SetItemsProcessed(st.iterations() * limit);
}
BENCHMARK(BM_ChannelPage)->Args({100'000, 25})->Args({100'000, 200})->Args({1'000'000, 25})->Args({1'000'000, 200})
    ->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace message_read_bench
