// The largest attachment (104 MiB) queued in its outbox row of an account's encrypted
// queued-attachment store and removed after its send, the way the staging copy and the send
// do it: the row written in one transaction from 1 MiB pieces, then the message's rows
// deleted. Goal: the row written at 200 MB/s or more. The write includes its commit, synced
// to the disk (with a write-ahead log copied at the commit, also that copy; the program
// copies the store's log after the send, timed apart as checkpoint_ms); the thread's CPU
// time is reported beside the wall time, which other work on the machine stretches. The gap
// between the two is mostly the commit's sync; the store's write-back layer has the disk
// take the log as it is written (see venlox/core/db/writeback_vfs.hpp).
// The store's cipher page size, HMAC, log mode and secure-delete setting are measured one
// against another as well, and the ways two processes can share the store: a staging beside
// another process's upload, and a row committed a piece at a time.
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
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/outbox_store.hpp"
#include "venlox/core/db/sqlite.hpp"
#include "venlox/core/db/writeback_vfs.hpp"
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

// A scratch folder under the temporary directory, removed with the guard.
struct ScratchDir {
  std::filesystem::path dir;
  explicit ScratchDir(const std::string& name)
      : dir(std::filesystem::temp_directory_path() / fmt::format("venlox-bench-outbox-{}-{}", name, ::getpid())) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// An empty account database in `dir` with a queued-attachment store attached under the
// cipher page size, HMAC and log mode given, waiting the program's busy timeout for locks.
core::CoreResult<core::db::Connection> open_bare_store(const std::filesystem::path& dir, std::int64_t page_size,
                                                       const char* hmac, const char* journal) {
  const std::vector<std::uint8_t> key(32, 5);
  auto conn = core::db::Connection::open(dir / "account.db");
  if (!conn) return conn;
  if (auto keyed = core::db::set_database_key(*conn, key); !keyed) return std::unexpected(keyed.error());
  if (auto waits = conn->busy_timeout(core::db::kBusyTimeoutMs); !waits) return std::unexpected(waits.error());
  const auto key_text = core::db::database_key_text(key);
  // Through the program's write-back layer, as the account's own attach does.
  if (auto layer = core::db::register_writeback_vfs(); !layer) return std::unexpected(layer.error());
  const std::string attach =
      fmt::format("ATTACH DATABASE '{}' AS {} KEY \"{}\"", core::db::writeback_uri(dir / "outbox.db"), core::db::kOutboxSchema,
                  std::string(reinterpret_cast<const char*>(key_text.data()), key_text.size()));
  const std::string settings = fmt::format(
      "PRAGMA {0}.cipher_page_size = {1}; PRAGMA {0}.cipher_hmac_algorithm = {2}; PRAGMA cache_size = -32768",
      core::db::kOutboxSchema, page_size, hmac);
  // A store made already is read with its settings from the first page on: they are the
  // process defaults while it is attached.
  const bool made = std::filesystem::exists(dir / "outbox.db");
  {
    auto held = core::db::hold_cipher_defaults();
    const std::string defaults =
        "PRAGMA cipher_default_page_size = {}; PRAGMA cipher_default_hmac_algorithm = {}";
    if (auto r = conn->exec(fmt::format(fmt::runtime(defaults), page_size, hmac)); !r) return std::unexpected(r.error());
    auto attached = conn->exec(attach);
    if (auto r = conn->exec(fmt::format(fmt::runtime(defaults), core::db::kAccountPageSize, core::db::kAccountHmac)); !r)
      return std::unexpected(r.error());
    if (!attached) return std::unexpected(attached.error());
  }
  if (auto r = conn->exec(settings); !r) return std::unexpected(r.error());
  if (!made) {
    if (auto r = core::db::prepare_outbox_store(*conn); !r) return std::unexpected(r.error());
  }
  if (auto r = conn->exec(fmt::format("PRAGMA {}.journal_mode = {}", core::db::kOutboxSchema, journal)); !r)
    return std::unexpected(r.error());
  return conn;
}

// Each iteration writes the row into the store of `db` the staging's way and removes it
// with `remove`; the write (wall and CPU) and the removal are timed apart.
void time_write_and_removal(benchmark::State& state, core::db::Connection& db,
                            const std::function<core::CoreResult<void>()>& remove,
                            const std::function<core::CoreResult<void>()>& after = {}) {
  std::vector<std::uint8_t> source(kPiece, 0x5c);
  std::vector<std::uint8_t> buffer(kPiece);
  double write_seconds = 0;
  double remove_seconds = 0;
  double write_cpu_ms = 0;
  double after_seconds = 0;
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
    if (after) {
      if (auto done = after(); !done) {
        state.SkipWithError(done.error().display().c_str());
        return;
      }
      after_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    }
    write_seconds += std::chrono::duration<double>(stored - began).count();
    remove_seconds += std::chrono::duration<double>(ended - stored).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["write_MB_per_s"] = static_cast<double>(kRowBytes) * n / write_seconds / 1e6;
  state.counters["write_ms"] = write_seconds / n * 1e3;
  state.counters["write_cpu_ms"] = write_cpu_ms / n;
  state.counters["remove_ms"] = remove_seconds / n * 1e3;
  if (after) state.counters["checkpoint_ms"] = after_seconds / n * 1e3;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kRowBytes));
}

// Through an account opened the program's way, removed as the send removes it.
// The copy of the store's log the program makes once the message went out is timed apart
// as checkpoint_ms.
void outbox_attachment_row_104_mib(benchmark::State& state) {
  bench::BenchAccount account("venlox-bench-outbox-row-", "row");
  time_write_and_removal(
      state, *account.db, [&] { return engine::outbox::delete_outbox_attachments(*account.db, kRowMessage); },
      [&] { return core::db::checkpoint_outbox_store(*account.db); });
}

// The store's settings measured one against another on a bare pair of files: an empty
// account database with a fresh queued-attachment store attached under the cipher page size,
// HMAC and log mode of the arguments, the row written by the staging's own code and removed
// with the secure-delete setting of the arguments. Arguments: page size, HMAC (512 or 256),
// log mode (0 write-ahead log copied into the store by the row's commit, 1 rollback journal
// truncated at each commit, 2 write-ahead log copied after the removal, timed apart as
// checkpoint_ms), secure delete (0 off, 1 on, 2 fast).
void outbox_attachment_row_settings(benchmark::State& state) {
  const auto page_size = state.range(0);
  const char* hmac = state.range(1) == 256 ? "HMAC_SHA256" : "HMAC_SHA512";
  const auto log_mode = state.range(2);
  const char* journal = log_mode == 1 ? "TRUNCATE" : "WAL";
  const char* secure_delete = std::array{"OFF", "ON", "FAST"}[static_cast<std::size_t>(state.range(3))];
  const ScratchDir scratch("settings");
  const auto& dir = scratch.dir;
  auto conn = open_bare_store(dir, page_size, hmac, journal);
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  std::function<core::CoreResult<void>()> checkpoint;
  if (log_mode == 2) {
    core::db::hold_outbox_checkpoints(*conn);
    checkpoint = [&] { return core::db::checkpoint_outbox_store(*conn); };
  }
  time_write_and_removal(state, *conn, [&]() -> core::CoreResult<void> {
    const std::string setting = fmt::format("PRAGMA {}.secure_delete = {}", core::db::kOutboxSchema, secure_delete);
    if (auto set = conn->exec(setting); !set) return set;
    auto removed = conn->execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {kRowMessage});
    if (!removed) return std::unexpected(removed.error());
    return {};
  }, checkpoint);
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

// A second process stages the 104 MiB row while the first one's upload holds its read of
// another queued file open between pieces, as the send does. Argument: log mode (0 the
// write-ahead log as the program has it, 1 rollback journal). staged_ms is the staging's
// wall time, failed 1 when it gave up (waiting past the busy timeout).
void outbox_attachment_row_beside_upload(benchmark::State& state) {
  const bool rollback = state.range(0) == 1;
  const char* journal = rollback ? "TRUNCATE" : "WAL";
  const ScratchDir scratch("beside-upload");
  auto uploader = open_bare_store(scratch.dir, core::db::kOutboxPageSize, "HMAC_SHA256", journal);
  auto stager = open_bare_store(scratch.dir, core::db::kOutboxPageSize, "HMAC_SHA256", journal);
  for (auto* conn : {&uploader, &stager}) {
    if (!*conn) {
      state.SkipWithError(conn->error().display().c_str());
      return;
    }
  }
  if (!rollback) {
    core::db::hold_outbox_checkpoints(*uploader);
    core::db::hold_outbox_checkpoints(*stager);
  }
  std::vector<std::uint8_t> source(kPiece, 0x5c);
  std::vector<std::uint8_t> buffer(kPiece);
  std::uint64_t handed = 0;
  const auto uploaded_id = "01HZY3K8Q4W5E6R7T8Y9ZABCDF";
  auto uploaded = engine::outbox::store_outbox_attachment_file(*uploader, uploaded_id, 0, row_meta(),
                                                               row_source(source, handed), buffer);
  if (!uploaded) {
    state.SkipWithError(uploaded.error().display().c_str());
    return;
  }
  const core::db::BlobCell cell{
      .table = fmt::format("{}.outbox_attachment", core::db::kOutboxSchema), .column = "data", .row = *uploaded};
  // Given up after the busy timeout, as the staging did before it waited for its turn.
  const core::db::StoreLockWait wait{.limit = std::chrono::milliseconds(core::db::kBusyTimeoutMs)};
  double staged_ms = 0;
  double failed = 0;
  for (auto _ : state) {
    if (!uploader->read_blob(cell, 0, buffer)) {
      state.SkipWithError("the upload's read failed");
      return;
    }
    handed = 0;
    const auto began = std::chrono::steady_clock::now();
    auto staged = engine::outbox::store_outbox_attachment_file(*stager, kRowMessage, 0, row_meta(),
                                                               row_source(source, handed), buffer, {}, wait);
    staged_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    if (!staged) failed += 1;
    uploader->release_kept_blob();
    (void)stager->execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {kRowMessage});
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["staged_ms"] = staged_ms / n;
  state.counters["failed"] = failed / n;
}

// The row committed in several transactions instead of one, so the write lock is held for a
// piece at a time: the row of zeros committed first, then each piece written into it and
// committed. With a rollback journal every piece's pages existed before its transaction, so
// each goes into the journal before it is overwritten. Argument: the piece in MiB.
void outbox_attachment_row_in_pieces(benchmark::State& state) {
  const auto piece = static_cast<std::uint64_t>(state.range(0)) << 20;
  const ScratchDir scratch("in-pieces");
  auto conn = open_bare_store(scratch.dir, core::db::kOutboxPageSize, "HMAC_SHA256", "TRUNCATE");
  if (!conn) {
    state.SkipWithError(conn.error().display().c_str());
    return;
  }
  std::vector<std::uint8_t> source(piece, 0x5c);
  double write_seconds = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    auto row = engine::outbox::insert_outbox_attachment_placeholder(*conn, kRowMessage, 0, row_meta());
    if (!row) {
      state.SkipWithError(row.error().display().c_str());
      return;
    }
    for (std::uint64_t offset = 0; offset < kRowBytes; offset += piece) {
      const auto n = std::min<std::uint64_t>(piece, kRowBytes - offset);
      if (auto w = engine::outbox::write_outbox_attachment_chunk(*conn, *row, kRowMessage, 0,
                                                                 static_cast<std::int64_t>(offset),
                                                                 std::span(source).first(n));
          !w) {
        state.SkipWithError(w.error().display().c_str());
        return;
      }
    }
    write_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    (void)conn->execute("DELETE FROM outbox_attachment WHERE message_id = ?1", {kRowMessage});
  }
  state.counters["write_MB_per_s"] = static_cast<double>(kRowBytes) * static_cast<double>(state.iterations()) /
                                     write_seconds / 1e6;
}

}  // namespace

BENCHMARK(outbox_attachment_row_104_mib)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(outbox_attachment_row_settings)
    ->ArgNames({"page", "hmac", "log", "secure_delete"})
    ->ArgsProduct({{4096, 16384, 65536}, {512, 256}, {0, 1, 2}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(outbox_attachment_row_beside_upload)->ArgName("rollback")->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(outbox_attachment_row_in_pieces)->ArgName("piece_mib")->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(outbox_attachment_row_read_104_mib)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace outbox_attachment_row_bench
