// Message insert throughput through the full-text triggers, and full-text query latency
// on an account database of 100,000 messages (and 1,000,000 when VENLOX_BENCH_1M is set;
// building that one takes a while).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "venlox/core/db/local_database.hpp"
#include "venlox/core/state_lock.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace db_bench {

namespace {
namespace fs = std::filesystem;
using namespace venlox::core;
using namespace venlox::core::db;

constexpr const char* kWords[] = {"apple", "river", "signal", "orange", "window", "yellow", "planet", "coffee",
                                  "garden", "silver", "thunder", "pencil", "marble", "rocket", "violet", "harbor"};

// The three words come from successive base-16 digits of i, so their combination repeats every
// 4,096 messages, while the note number occurs once. For i = 4242 the digits are 2, 9 and 0,
// giving "signal silver apple note4242" and a link ending in 71.
std::string message_text(std::int64_t i) {
  return fmt::format("{} {} {} note{} see https://example.org/{}", kWords[i % 16], kWords[(i / 16) % 16],
                     kWords[(i / 256) % 16], i, i % 97);
}

// Owns a temporary directory, its lock and the open database. `next` carries on between inserts,
// so ids stay unique: after a batch of 1,000, the next one starts at m1000.
struct BenchDb {
  fs::path dir;
  std::unique_ptr<StateLock> lock;
  std::optional<Connection> conn;
  std::int64_t next = 0;

  explicit BenchDb(const std::string& name) {
    // The process id keeps concurrent runs apart; clearing the directory first removes leftovers
    // of a run that had the same id.
    dir = fs::temp_directory_path() / fmt::format("venlox-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    lock = std::make_unique<StateLock>(dir / "state.lock");
    const std::vector<std::uint8_t> key(32, 0x42);
    auto c = open_local_database(dir, "bench", key, *lock);
    if (!c) std::abort();
    conn.emplace(std::move(*c));
  }
  ~BenchDb() {
    // The connection closes before its files are deleted and while the lock object still exists.
    // The error-code overload keeps a failed removal from throwing out of the destructor.
    conn.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // One transaction spans the whole batch, so the commit's cost is spread over `count` rows.
  void insert(std::int64_t count) {
    (void)conn->exec("BEGIN");
    for (std::int64_t k = 0; k < count; ++k, ++next) {
      const std::string id = fmt::format("m{}", next);
      const std::string text = message_text(next);
      auto r = conn->execute(
          "INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
          "VALUES (?1, 'c', 's', x'00', ?2, '2026-01-01')",
          {std::string_view(id), std::string_view(text)});
      if (!r) std::abort();
    }
    (void)conn->exec("COMMIT");
  }
};

void BM_InsertMessagesWithSearchTriggers(benchmark::State& state) {
  BenchDb db("insert");
  const std::int64_t batch = state.range(0);
  // The database keeps growing, so later iterations insert into a larger index than earlier ones.
  for (auto _ : state) db.insert(batch);
  state.SetItemsProcessed(state.iterations() * batch);
  state.counters["messages_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * batch),
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InsertMessagesWithSearchTriggers)->Arg(1000)->Unit(benchmark::kMillisecond);

// One database per size, built once and shared by the query benchmarks.
BenchDb& corpus(std::int64_t size) {
  static std::map<std::int64_t, std::unique_ptr<BenchDb>> built;
  // A size not seen before gets a null slot, which marks it as still to be built.
  auto& slot = built[size];
  if (!slot) {
    slot = std::make_unique<BenchDb>(fmt::format("query{}", size));
    // Fills in transactions of at most 10,000 rows; a size of 25,000 would take 10,000, 10,000 and
    // 5,000.
    for (std::int64_t done = 0; done < size; done += 10000) slot->insert(std::min<std::int64_t>(10000, size - done));
  }
  return *slot;
}

void BM_SearchQuery(benchmark::State& state, const char* query) {
  // Fetched before the timed loop, so building the corpus is not measured.
  BenchDb& db = corpus(state.range(0));
  std::int64_t hits = 0;
  for (auto _ : state) {
    // Preparing and binding are part of the measured time. The limit caps `hits` at 50 however
    // many messages match.
    auto stmt = db.conn->prepare(
        "SELECT m.id FROM message_fts f JOIN message_search_key k ON k.key = f.rowid "
        "JOIN message m ON m.rowid = k.message_rowid "
        "WHERE message_fts MATCH ?1 ORDER BY f.rowid DESC LIMIT 50",
        {std::string_view(query)});
    hits = 0;
    while (*stmt->step()) ++hits;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

void register_queries() {
  std::vector<std::int64_t> sizes = {100000};
  // Only the variable's presence counts; even "0" adds the large corpus.
  if (std::getenv("VENLOX_BENCH_1M") != nullptr) sizes.push_back(1000000);
  for (auto size : sizes) {
    benchmark::RegisterBenchmark("BM_SearchQuery/rare_term", BM_SearchQuery, "note4242")->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchQuery/two_words", BM_SearchQuery, "apple river")->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchQuery/prefix", BM_SearchQuery, "thund*")->Arg(size)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_SearchQuery/link_marker", BM_SearchQuery, "zzvenloxlnk coffee")->Arg(size)->Unit(benchmark::kMicrosecond);
  }
}
// The comma expression runs the registration during static initialization, ahead of the benchmark
// run.
const int registered = (register_queries(), 0);

}  // namespace

}  // namespace db_bench
