// Listing the saved messages as the "/saved" page asks for them: 10,000 marks joined with
// their messages in one query, newest first (goal: under 50 ms for the whole list).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_account.hpp"
#include "venlox/engine/bookmarks/bookmarks.hpp"

namespace bookmarks_bench {

namespace {

using namespace venlox;

constexpr int kSavedCount = 10'000;

// 10,000 messages in 20 conversations, every one saved; one in ten since deleted.
struct SavedMessages : bench::BenchAccount {
  SavedMessages() : BenchAccount("venlox-bench-bookmarks-", "u1") {
    if (!db->exec("BEGIN")) std::abort();
    for (int i = 0; i < kSavedCount; ++i) {
      const std::string id = fmt::format("m{:05}", i);
      const std::string conversation = fmt::format("c{:02}", i % 20);
      const std::string text = fmt::format("saved message number {} with a few words more", i);
      const std::string saved_at = fmt::format("2026-03-{:02} 10:{:02}:{:02}", 1 + i % 28, (i / 60) % 60, i % 60);
      if (!db->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at, deleted_at) "
                       "VALUES (?1, ?2, 'u2', X'', ?3, '2026-03-01T10:00:00Z', CASE WHEN ?4 THEN '2026-03-02' END)",
                       {std::string_view(id), std::string_view(conversation), std::string_view(text),
                        std::int64_t{i % 10 == 0}}) ||
          !db->execute("INSERT INTO bookmark (message_id, conversation_id, created_at) VALUES (?1, ?2, ?3)",
                       {std::string_view(id), std::string_view(conversation), std::string_view(saved_at)})) {
        std::abort();
      }
    }
    if (!db->exec("COMMIT")) std::abort();
  }
};

void BM_ListTenThousandSavedMessages(benchmark::State& state) {
  SavedMessages account;
  for (auto _ : state) {
    auto saved = engine::bookmarks::list_bookmarks(*account.db);
    if (!saved || saved->size() != kSavedCount) state.SkipWithError("the list is not the 10,000 marks");
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_ListTenThousandSavedMessages)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace bookmarks_bench
