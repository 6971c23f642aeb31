// The largest attachment (104 MiB) queued in its outbox row of an encrypted account database
// and removed after its send, the way the staging copy and the send do it: the row written
// in one transaction from 1 MiB pieces, then the message's rows deleted. Goal: the row
// written at 200 MB/s or more. The write includes its commit (the write-ahead log synced,
// and the checkpoint that commit runs); the thread's CPU time is reported beside the wall
// time, which other work on the machine stretches.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "bench_account.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "thread_cpu.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace outbox_attachment_row_bench {

namespace {

using namespace venlox;

constexpr std::uint64_t kRowBytes = std::uint64_t{104} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;
const std::string kRowMessage = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";

// The row's bytes: `source` repeated up to the row's size, counted in `handed`.
engine::outbox::AttachmentPieceReader row_source(const std::vector<std::uint8_t>& source, std::uint64_t& handed) {
  return [&source, &handed](std::span<std::uint8_t> into) -> core::CoreResult<std::size_t> {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({into.size(), source.size(), kRowBytes - handed}));
    std::memcpy(into.data(), source.data(), n);
    handed += n;
    return n;
  };
}

engine::outbox::OutboxAttachmentMeta row_meta() {
  engine::outbox::OutboxAttachmentMeta meta{.filename = "big.bin", .content_type = "application/octet-stream"};
  meta.size = kRowBytes;
  return meta;
}

// Writes the row and removes it each iteration; the write and the removal are timed apart.
void outbox_attachment_row_104_mib(benchmark::State& state) {
  bench::BenchAccount account("venlox-bench-outbox-row-", "row");
  std::vector<std::uint8_t> source(kPiece, 0x5c);
  std::vector<std::uint8_t> buffer(kPiece);
  double write_seconds = 0;
  double remove_seconds = 0;
  double write_cpu_ms = 0;
  for (auto _ : state) {
    std::uint64_t handed = 0;
    engine::outbox::AttachmentPieceReader read = row_source(source, handed);
    const auto meta = row_meta();
    const double cpu_began = thread_cpu_ms();
    const auto began = std::chrono::steady_clock::now();
    auto row = engine::outbox::store_outbox_attachment_file(*account.db, kRowMessage, 0, meta, read, buffer);
    if (!row) {
      state.SkipWithError(row.error().display().c_str());
      return;
    }
    const auto stored = std::chrono::steady_clock::now();
    write_cpu_ms += thread_cpu_ms() - cpu_began;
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
  state.counters["write_cpu_ms"] = write_cpu_ms / n;
  state.counters["remove_ms"] = remove_seconds / n * 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRowBytes));
}


// Reads the stored row back in the send's 4 MiB pieces: the first argument 0 opens a blob
// handle for each piece, 1 reads every piece through the connection's kept handle, as the
// send does. The second argument 1 stores the row a second time, on the pages the first one
// freed: a fresh handle then reads every overflow page before its piece to find it (the
// pointer map's shortcut holds only for pages in order), so per-piece handles cost the
// square of the size.
void outbox_attachment_row_read_104_mib(benchmark::State& state) {
  bench::BenchAccount account("venlox-bench-outbox-row-read-", "row");
  const bool kept = state.range(0) == 1;
  std::vector<std::uint8_t> source(kPiece, 0x5c);
  std::vector<std::uint8_t> buffer(kPiece);
  std::uint64_t handed = 0;
  engine::outbox::AttachmentPieceReader read = row_source(source, handed);
  const auto meta = row_meta();
  auto row = engine::outbox::store_outbox_attachment_file(*account.db, kRowMessage, 0, meta, read, buffer);
  if (row && state.range(1) == 1) {
    // A second send's row reuses the pages the first one freed, in the free list's order.
    (void)engine::outbox::delete_outbox_attachments(*account.db, kRowMessage);
    handed = 0;
    row = engine::outbox::store_outbox_attachment_file(*account.db, kRowMessage, 0, meta, read, buffer);
  }
  if (!row) {
    state.SkipWithError(row.error().display().c_str());
    return;
  }
  constexpr std::size_t kSendPiece = std::size_t{4} << 20;
  std::vector<std::uint8_t> piece(kSendPiece);
  sqlite3* db = account.db->raw();
  for (auto _ : state) {
    if (kept) {
      for (std::uint64_t offset = 0; offset < kRowBytes; offset += kSendPiece) {
        if (!account.db->read_blob({.table = "outbox_attachment", .column = "data", .row = *row}, offset, piece)) {
          state.SkipWithError("blob read failed");
          return;
        }
      }
      account.db->release_kept_blob();
      benchmark::DoNotOptimize(piece.data());
      continue;
    }
    sqlite3_blob* blob = nullptr;
    for (std::uint64_t offset = 0; offset < kRowBytes; offset += kSendPiece) {
      if (!blob && sqlite3_blob_open(db, "main", "outbox_attachment", "data", *row, 0, &blob) != SQLITE_OK) {
        state.SkipWithError("blob open failed");
        return;
      }
      if (sqlite3_blob_read(blob, piece.data(), static_cast<int>(kSendPiece), static_cast<int>(offset)) != SQLITE_OK) {
        state.SkipWithError("blob read failed");
        return;
      }
      sqlite3_blob_close(blob);
      blob = nullptr;
    }
    benchmark::DoNotOptimize(piece.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRowBytes));
}

}  // namespace

BENCHMARK(outbox_attachment_row_104_mib)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(outbox_attachment_row_read_104_mib)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace outbox_attachment_row_bench
