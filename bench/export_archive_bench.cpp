// Exporting an account of 100,000 messages in 50 conversations (every tenth saved, each with
// two receipts) to an archive file: the reads under one connection, then the document written
// record by record through the 8 KiB buffer. Reported: the time of one export and the peak
// resident growth during it (goal: under 3 s, and a growth near the records' own size: the
// archive's text, about 75 MiB here, is never held).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_account.hpp"
#include "resident_memory.hpp"
#include "venlox/engine/export/archive.hpp"
#include "venlox/engine/export/export_archive.hpp"

namespace export_archive_bench {

namespace {

using namespace venlox;

constexpr int kMessages = 100'000;

using bench::reset_peak;
using bench::status_bytes;

// The base class opens the database first, so the constructor body can fill it at once. A failed
// statement aborts the process, so no timing is taken over a partly filled account.
struct LargeAccount : bench::BenchAccount {
  LargeAccount() : BenchAccount("venlox-bench-export-", "u1") {
    // One transaction holds all the inserts; without it SQLite would commit each statement by
    // itself and the fill would take far longer.
    if (!db->exec("BEGIN")) std::abort();
    for (int c = 0; c < 50; ++c) {
      const std::string id = fmt::format("c{:02}", c);
      const std::string name = fmt::format("channel {}", c);
      if (!db->execute("INSERT INTO conversation_cache (id, kind, name, group_id, group_name) "
                       "VALUES (?1, 'channel', ?2, 'g1', 'Group')",
                       {std::string_view(id), std::string_view(name)}))
        std::abort();
    }
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = fmt::format("m{:06}", i);
      const std::string conversation = fmt::format("c{:02}", i % 50);
      const std::string text = fmt::format("message number {} with a \"quoted\" word and a few more words", i);
      // The times stay within one hour and do not rise with i: message 3,599 gets 10:59:59.599 and
      // message 3,600 gets 10:00:00.600. The same time comes back every 18,000 messages, so
      // sent_at alone does not order them.
      const std::string sent_at = fmt::format("2026-03-01T10:{:02}:{:02}.{:03}Z", (i / 60) % 60, i % 60, i % 1000);
      if (!db->execute("INSERT INTO message (id, conversation_id, sender_id, ciphertext, content, sent_at) "
                       "VALUES (?1, ?2, 'u2', X'', ?3, ?4)",
                       {std::string_view(id), std::string_view(conversation), std::string_view(text),
                        std::string_view(sent_at)}) ||
          !db->execute("INSERT INTO message_receipt (message_id, reader_id, kind, at) VALUES "
                       "(?1, 'u3', 'delivered', ?2), (?1, 'u3', 'read', ?2)",
                       {std::string_view(id), std::string_view(sent_at)}))
        std::abort();
      // Since 10 divides 50, the saved messages fall in c00, c10, c20, c30 and c40 alone, and
      // every message of those five is saved.
      if (i % 10 == 0 && !db->execute("INSERT INTO bookmark (message_id, conversation_id) VALUES (?1, ?2)",
                                      {std::string_view(id), std::string_view(conversation)}))
        std::abort();
    }
    if (!db->exec("COMMIT")) std::abort();
  }
};

void BM_ExportHundredThousandMessages(benchmark::State& state) {
  LargeAccount account;
  const std::string path = (account.dir / "archive.json").string();
  const engine::data_export::MediaCacheAccess no_cache{.root = std::nullopt, .user_id = "u1", .key = {}};
  std::int64_t growth = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // VmHWM is a high-water mark for the whole process, so the peak is reset before the baseline
    // is read; otherwise the fill or an earlier iteration would count as growth.
    reset_peak();
    const std::int64_t before = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto archive = engine::data_export::collect_export_archive(*account.db, "u1", std::nullopt, "2026-03-02T00:00:00+00:00");
    if (!archive) {
      state.SkipWithError(archive.error().display().c_str());
      break;
    }
    auto written = engine::data_export::write_export_archive(path, *archive, no_cache);
    if (!written || written->messages != kMessages) {
      state.SkipWithError("the archive does not hold the 100,000 messages");
      break;
    }
    bytes = written->bytes;
    state.PauseTiming();
    // Keeps the largest growth of the iterations, while bytes keeps the last one's size. The timer
    // is paused because reading the process status is not part of an export.
    growth = std::max(growth, status_bytes("VmHWM:") - before);
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
  state.counters["archive_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
}
// A fixed count keeps the library from calling the function again with growing iteration counts,
// each call of which would fill a new account.
BENCHMARK(BM_ExportHundredThousandMessages)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace export_archive_bench
