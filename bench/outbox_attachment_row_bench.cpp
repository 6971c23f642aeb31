// The largest attachment (104 MiB) queued in its outbox row of an account's encrypted
// queued-attachment store and removed after its send, the way the staging copy and the send
// do it: the row written in one transaction from 1 MiB pieces, then the message's rows
// deleted. Goal: the row written at 200 MB/s or more. The write includes its commit, synced
// to the disk (with a write-ahead log, also the checkpoint that commit runs); the thread's
// CPU time is reported beside the wall time, which other work on the machine stretches.
// The store's cipher page size, HMAC, log mode and secure-delete setting are measured one
// against another as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/core.h>
#include <unistd.h>

#include "bench_account.hpp"
#include "venlox/core/db/database_key.hpp"
#include "venlox/core/db/outbox_store.hpp"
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

// Each iteration writes the row into the store of `db` the staging's way and removes it
// with `remove`; the write (wall and CPU) and the removal are timed apart.
void time_write_and_removal(benchmark::State& state, core::db::Connection& db,
                            const std::function<core::CoreResult<void>()>& remove) {
  std::vector<std::uint8_t> source(kPiece, 0x5c);
  std::vector<std::uint8_t> buffer(kPiece);
  double write_seconds = 0;
  double remove_seconds = 0;
  double write_cpu_ms = 0;
  for (auto _ : state) {
    std::uint64_t handed = 0;
    engine::outbox::AttachmentPieceReader read = row_source(source, handed);
    const double cpu_began = thread_cpu_ms();
    const auto began = std::chrono::steady_clock::now();
    auto row = engine::outbox::store_outbox_attachment_file(db, kRowMessage, 0, row_meta(), read, buffer);
    if (!row) {
      state.SkipWithError(row.error().display().c_str());
      return;
    }
    const auto stored = std::chrono::steady_clock::now();
    write_cpu_ms += thread_cpu_ms() - cpu_began;
    if (auto removed = remove(); !removed) {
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

// Through an account opened the program's way, removed as the send removes it.
void outbox_attachment_row_104_mib(benchmark::State& state) {
  bench::BenchAccount account("venlox-bench-outbox-row-", "row");
  time_write_and_removal(state, *account.db,
                         [&] { return engine::outbox::delete_outbox_attachments(*account.db, kRowMessage); });
}

// The store's settings measured one against another on a bare pair of files: an empty
// account database with a fresh queued-attachment store attached under the cipher page size,
// HMAC and log mode of the arguments, the row written by the staging's own code and removed
// with the secure-delete setting of the arguments. Arguments: page size, HMAC (512 or 256),
// log mode (0 write-ahead log, 1 rollback journal truncated at each commit), secure delete
// (0 off, 1 on, 2 fast).
void outbox_attachment_row_settings(benchmark::State& state) {
  const auto page_size = state.range(0);
  const char* hmac = state.range(1) == 256 ? "HMAC_SHA256" : "HMAC_SHA512";
  const char* journal = state.range(2) == 0 ? "WAL" : "TRUNCATE";
  const char* secure_delete = std::array{"OFF", "ON", "FAST"}[static_cast<std::size_t>(state.range(3))];
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("venlox-bench-outbox-settings-{}", ::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
  } cleanup{dir};
  const std::vector<std::uint8_t> key(32, 5);
  auto conn = core::db::Connection::open(dir / "account.db");
  if (!conn || !core::db::set_database_key(*conn, key)) {
    state.SkipWithError("the account database did not open");
    return;
  }
  const auto key_text = core::db::database_key_text(key);
  const std::string attach =
      fmt::format("ATTACH DATABASE '{}' AS {} KEY \"{}\"", (dir / "outbox.db").string(), core::db::kOutboxSchema,
                  std::string(reinterpret_cast<const char*>(key_text.data()), key_text.size()));
  const std::string settings = fmt::format(
      "PRAGMA {0}.cipher_page_size = {1}; PRAGMA {0}.cipher_hmac_algorithm = {2}; PRAGMA cache_size = -32768",
      core::db::kOutboxSchema, page_size, hmac);
  if (!conn->exec(attach) || !conn->exec(settings) || !core::db::prepare_outbox_store(*conn) ||
      !conn->exec(fmt::format("PRAGMA {}.journal_mode = {}", core::db::kOutboxSchema, journal))) {
    state.SkipWithError("the store could not be made with these settings");
    return;
  }
  time_write_and_removal(state, *conn, [&]() -> core::CoreResult<void> {
    const std::string setting = fmt::format("PRAGMA {}.secure_delete = {}", core::db::kOutboxSchema, secure_delete);
    if (auto set = conn->exec(setting); !set) return set;
    auto removed = conn->execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {kRowMessage});
    if (!removed) return std::unexpected(removed.error());
    return {};
  });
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
  const core::db::BlobCell cell{
      .table = fmt::format("{}.outbox_attachment", core::db::kOutboxSchema), .column = "data", .row = *row};
  for (auto _ : state) {
    if (kept) {
      for (std::uint64_t offset = 0; offset < kRowBytes; offset += kSendPiece) {
        if (!account.db->read_blob(cell, offset, piece)) {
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
      if (!blob && sqlite3_blob_open(db, "outbox", "outbox_attachment", "data", *row, 0, &blob) != SQLITE_OK) {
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
BENCHMARK(outbox_attachment_row_settings)
    ->ArgNames({"page", "hmac", "rollback", "secure_delete"})
    ->ArgsProduct({{4096, 16384, 65536}, {512, 256}, {0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(outbox_attachment_row_read_104_mib)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace outbox_attachment_row_bench
