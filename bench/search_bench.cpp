// Local search over an account database of 1,000,000 indexed messages (seeded once per run):
// the newest page of 25, relevance pages (a word in 500 messages, one in 175,990), a mix of
// 100 queries (prefix, phrase, from:, before:, CJK) with its 99th percentile, first and later
// pages of words with 100, 100,000 and 175,990 hits, and the snippet and highlight spans of a
// 100 KB message. Pages count their matches afresh, as the first page of a query does,
// except the later pages, which take the count the first page kept. A total above the exact
// bound is an estimate (a frequent word's is the upkeep's count from the term list, read
// once after seeding): its error is reported as the `total_error_pct` counter.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/search_term_counts.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/search/search_counting.hpp"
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

constexpr const char* kSenders[] = {"s0",  "s1",  "s2",  "s3",  "s4",  "s5",  "s6",  "s7",  "s8",  "s9",
                                    "s10", "s11", "s12", "s13", "s14", "s15", "s16", "s17", "s18", "s19"};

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
      // "hundredth" in 100 messages, "tenth" in 100,000, a CJK phrase in 1,000.
      const std::string text = fmt::format("{} {} {} note{}{}{}{}{}", kWords[i % 16], kWords[(i / 16) % 16],
                                           kWords[(i / 256) % 16], i, i % 2000 == 0 ? " needle" : "",
                                           i % 10000 == 0 ? " hundredth" : "", i % 10 == 0 ? " tenth" : "",
                                           i % 1000 == 7 ? " \u6771\u4eac\u30bf\u30ef\u30fc" : "");
      const std::string id = fmt::format("m{:07}", i);
      const std::string at = fmt::format("2025-{:02}-{:02}T{:02}:{:02}:{:02}Z", 1 + i % 12, 1 + i % 28, i / 3600 % 24,
                                         i / 60 % 60, i % 60);
      const std::string conversation = fmt::format("c{}", i % 50);
      auto r = conn->execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
          "VALUES (?1, ?2, ?3, x'00', ?4, ?5)",
          {std::string_view(id), std::string_view(conversation), std::string_view(kSenders[i % 20]),
           std::string_view(text), std::string_view(at)});
      if (!r) std::abort();
    }
    (void)conn->exec("COMMIT");
    // The frequent words' counts, as the upkeep after an unlock leaves them.
    if (!core::db::refresh_term_counts_now(*conn)) std::abort();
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

// Whether a page's total is the expected count: exact up to the bound, and above it an
// estimate past the bound, whose error goes to the benchmark's counters (this corpus is
// periodic: a word of every tenth message is on every other day only, which a few draws of
// days weigh unevenly).
bool about(benchmark::State& state, const SearchRows& rows, std::int64_t expected) {
  const double error = 100.0 * static_cast<double>(rows.total - expected) / static_cast<double>(expected);
  state.counters["total_error_pct"] = error;
  if (expected <= kExactMatchCount) return rows.total == expected && !rows.estimated;
  return rows.estimated && rows.total > kExactMatchCount;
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

// "violet" is one of the sixteen words of each of the three places: in 175,990 messages.
void BM_RelevancePageOfAWordIn175990(benchmark::State& state) {
  auto& db = seeded();
  const auto query = parse_search_query("violet");
  const auto match = build_fts_match(query);
  for (auto _ : state) {
    auto rows = run_search_query(*db.conn, query, {}, match, true, 25, 0);
    if (!rows || rows->rows.size() != 25 || !about(state, *rows, 175990)) state.SkipWithError("expected 175,990 matches");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RelevancePageOfAWordIn175990)->Unit(benchmark::kMillisecond);

// The seeded word with `hits` matches: 100, 100,000 or 175,990 (the last two show whether the
// page's cost still grows with the hits once they are many).
const char* word_with_hits(std::int64_t hits) {
  return hits == 100 ? "hundredth" : hits == 100000 ? "tenth" : "violet";
}

// The first page of 25 newest of a word with `range(0)` hits.
void BM_FirstPageByHits(benchmark::State& state) {
  auto& db = seeded();
  const auto query = parse_search_query(word_with_hits(state.range(0)));
  const auto match = build_fts_match(query);
  for (auto _ : state) {
    auto rows = run_search_query(*db.conn, query, {}, match, false, 25, 0);
    if (!rows || !about(state, *rows, state.range(0))) state.SkipWithError("unexpected hit count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_FirstPageByHits)->Arg(100)->Arg(100000)->Arg(175990)->Unit(benchmark::kMillisecond);

// A later page of the same word: the count kept from the first page.
void BM_LaterPageByHits(benchmark::State& state) {
  auto& db = seeded();
  const auto query = parse_search_query(word_with_hits(state.range(0)));
  const auto match = build_fts_match(query);
  SearchTotals totals;
  const auto now = std::chrono::system_clock::now();
  if (!run_search_query(*db.conn, query, {}, match, false, 25, 0, now, &totals)) state.SkipWithError("first page");
  for (auto _ : state) {
    auto rows = run_search_query(*db.conn, query, {}, match, false, 25, 50, now, &totals);
    if (!rows || !about(state, *rows, state.range(0))) state.SkipWithError("unexpected hit count");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_LaterPageByHits)->Arg(100)->Arg(100000)->Arg(175990)->Unit(benchmark::kMillisecond);

// 100 first pages of a mix of queries, in both orders; the 99th percentile and the slowest.
void BM_MixOf100Queries(benchmark::State& state) {
  auto& db = seeded();
  struct Mixed {
    std::string text;
    std::optional<std::string> sender;
  };
  std::vector<Mixed> mix;
  for (int i = 0; i < 20; ++i) {
    mix.push_back({fmt::format("{} {}", kWords[i % 16], std::string(kWords[(i * 7 + 3) % 16]).substr(0, 3)), {}});
    mix.push_back({fmt::format("\"{} {}\"", kWords[i % 16], kWords[(i * 5 + 1) % 16]), {}});
    mix.push_back({fmt::format("{} from:s{}", kWords[(i * 3) % 16], i), std::string(kSenders[i])});
    mix.push_back({fmt::format("{} before:2025-{:02}-15", kWords[(i * 11) % 16], 1 + i % 12), {}});
    mix.push_back({i % 2 == 0 ? "\u6771\u4eac" : "\u30bf\u30ef\u30fc", {}});
  }
  std::vector<double> ms;
  for (auto _ : state) {
    ms.clear();
    for (std::size_t i = 0; i < mix.size(); ++i) {
      const auto query = parse_search_query(mix[i].text);
      const auto match = build_fts_match(query);
      SearchFilters filters;
      filters.sender_id = mix[i].sender;
      const auto started = std::chrono::steady_clock::now();
      auto rows = run_search_query(*db.conn, query, filters, match, i % 2 == 0, 25, 0);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
      if (!rows || rows->rows.empty()) state.SkipWithError(("no results for " + mix[i].text).c_str());
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p99_ms"] = ms[(ms.size() * 99 + 99) / 100 - 1];
  state.counters["max_ms"] = ms.back();
}
BENCHMARK(BM_MixOf100Queries)->Unit(benchmark::kMillisecond)->Iterations(3);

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
