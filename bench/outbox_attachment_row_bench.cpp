// The largest attachment (104 MiB) queued in its outbox row of an encrypted account database
// and removed after its send, the way the staging copy does it: a placeholder of the right
// size, then the file's bytes in 4 MiB chunks. Goal: the row written at 200 MB/s or more.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench_account.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace outbox_attachment_row_bench {

namespace {

using namespace venlox;

constexpr std::int64_t kRowBytes = std::int64_t{104} << 20;
constexpr std::size_t kCopyChunk = std::size_t{4} << 20;
const std::string kRowMessage = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";

// Writes the row and removes it each iteration; the write and the removal are timed apart.
void outbox_attachment_row_104_mib(benchmark::State& state) {
  bench::BenchAccount account("venlox-bench-outbox-row-", "row");
  std::vector<std::uint8_t> chunk(kCopyChunk, 0x5c);
  double write_seconds = 0;
  double remove_seconds = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    engine::outbox::OutboxAttachmentMeta meta{.filename = "big.bin", .content_type = "application/octet-stream"};
    meta.size = static_cast<std::uint64_t>(kRowBytes);
    auto row = engine::outbox::insert_outbox_attachment_placeholder(*account.db, kRowMessage, 0, meta);
    if (!row) {
      state.SkipWithError(row.error().display().c_str());
      return;
    }
    for (std::int64_t at = 0; at < kRowBytes; at += static_cast<std::int64_t>(kCopyChunk)) {
      auto written = engine::outbox::write_outbox_attachment_chunk(*account.db, *row, kRowMessage, 0, at, chunk);
      if (!written) {
        state.SkipWithError(written.error().display().c_str());
        return;
      }
    }
    const auto stored = std::chrono::steady_clock::now();
    if (auto removed = engine::outbox::delete_outbox_attachments(*account.db, kRowMessage); !removed) {
      state.SkipWithError(removed.error().display().c_str());
      return;
    }
    const auto ended = std::chrono::steady_clock::now();
    write_seconds += std::chrono::duration<double>(stored - began).count();
    remove_seconds += std::chrono::duration<double>(ended - stored).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["write_MB_per_s"] = static_cast<double>(kRowBytes) * n / write_seconds / 1e6;
  state.counters["write_ms"] = write_seconds / n * 1e3;
  state.counters["remove_ms"] = remove_seconds / n * 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRowBytes);
}

}  // namespace

BENCHMARK(outbox_attachment_row_104_mib)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace outbox_attachment_row_bench
