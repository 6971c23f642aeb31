// Local search: the newest page of 25 and a relevance page ranking 500 candidates over an
// account database of 1,000,000 indexed messages (seeded once per run), and the snippet and
// highlight spans of a 100 KB message.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/search/search_execution.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace search_bench {

namespace {
namespace fs = std::filesystem;
using namespace venlox;
using namespace venlox::engine::search;

constexpr std::int64_t kMessages = 1'000'000;
constexpr const char* kWords[] = {"apple", "river", "signal", "orange", "window", "yellow", "planet", "coffee",
                                  "garden", "silver", "thunder", "pencil", "marble", "rocket", "violet", "harbor"};

struct SeededDb {
  fs::path dir;
  std::unique_ptr<core::StateLock> lock;
  std::optional<core::db::Connection> conn;

  SeededDb() {
    dir = fs::temp_directory_path() / fmt::format("venlox-bench-search-{}", ::getpid());
    fs::remove_all(dir);
    lock = std::make_unique<core::StateLock>(dir / "state.lock");
    auto c = core::db::open_local_database(dir, "bench", std::vector<std::uint8_t>(32, 0x42), *lock);
    if (!c) std::abort();
    conn.emplace(std::move(*c));
    (void)conn->exec("BEGIN");
    for (std::int64_t i = 0; i < kMessages; ++i) {
      // "needle" in exactly 500 messages spread over the corpus, for the relevance page.
      const std::string text = fmt::format("{} {} {} note{}{}", kWords[i % 16], kWords[(i / 16) % 16],
                                           kWords[(i / 256) % 16], i, i % 2000 == 0 ? " needle" : "");
      const std::string id = fmt::format("m{:07}", i);
      const std::string at = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, i / 3600 % 24,
                                         i / 60 % 60, i % 60);
      const std::string conversation = fmt::format("c{}", i % 50);
      auto r = conn->execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
          "VALUES (?1, ?2, 's', x'00', ?3, ?4)",
          {std::string_view(id), std::string_view(conversation), std::string_view(text), std::string_view(at)});
      if (!r) std::abort();
    }
    (void)conn->exec("COMMIT");
  }
  ~SeededDb() {
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

SeededDb& seeded() {
  static SeededDb db;
  return db;
}

void BM_RecentPageOf25(benchmark::State& state) {
  auto& db = seeded();
  const auto query = parse_search_query("apple riv");
  const auto match = build_fts_match(query);
  for (auto _ : state) {
    auto rows = run_search_query(*db.conn, query, {}, match, false, 25, 0);
    if (!rows || rows->rows.size() != 25) state.SkipWithError("the page is not full");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RecentPageOf25)->Unit(benchmark::kMillisecond);

void BM_RelevancePageOf500Candidates(benchmark::State& state) {
  auto& db = seeded();
  const auto query = parse_search_query("needle");
  const auto match = build_fts_match(query);
  for (auto _ : state) {
    auto rows = run_search_query(*db.conn, query, {}, match, true, 25, 0);
    if (!rows || rows->total != 500) state.SkipWithError("expected 500 candidates");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RelevancePageOf500Candidates)->Unit(benchmark::kMillisecond);

void BM_SnippetAndSpansOf100KB(benchmark::State& state) {
  std::string text;
  while (text.size() < 100 * 1024) text += "Caf\u00e9 \u0130stanbul \u212Aelvin word ";
  text += "TARGET at the end";
  const std::vector<std::string> needles{"target", "word"};
  for (auto _ : state) {
    const auto snippet = make_snippet(text, needles);
    benchmark::DoNotOptimize(highlight_ranges(snippet, needles));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SnippetAndSpansOf100KB)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace search_bench
