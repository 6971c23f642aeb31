// A 100 MiB attachment uploaded from its outbox row through the testbed's object store on
// loopback, in each format: ring-keyed (one pass: read, seal, write the object file, PUT)
// and content-keyed (a digest pass first, then the same). Goal: under 3 s each, with the
// peak resident growth during the upload reported (goal: under 48 MiB; the object is
// streamed from the database through a file, never held whole).
#include <benchmark/benchmark.h>

#include "bench_signed_in.hpp"
#include "resident_memory.hpp"
#include "store_fixture.hpp"
#include "venlox/engine/attachments/upload_stream.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace attachment_upload_bench {

namespace {

using namespace venlox;

const std::string kUploadConversation = "c1";
const std::string kUploadMessage = "01HZY3K8Q4W5E6R7T8Y9ZABCDE";
constexpr std::int64_t kUploadBytes = 104'857'600;

using bench::reset_peak;
using bench::status_bytes;

// u1 alone in c1 (whose ring it can mint), with the store beside the testbed and one
// 100 MiB attachment queued.
struct UploadOwner {
  std::unique_ptr<store::testing::InProcessStore> store;
  std::unique_ptr<bench::SignedInBenchSession> owner;

  explicit UploadOwner(bool shared) {
    owner = std::make_unique<bench::SignedInBenchSession>(
        "attachment-upload", 2, 4, [this](bench::BenchSession& b, core::AppConfig& config) {
          store = std::make_unique<store::testing::InProcessStore>(b.testbed.dir() / "state");
          config.storage_endpoint = testbed::store_origin(store->port());
        });
    nlohmann::json world;
    world["conversations"] = nlohmann::json::array(
        {{{"id", kUploadConversation},
          {"kind", "group"},
          {"roster", {{{"user_id", bench::SignedInBenchSession::kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}});
    owner->sign_in(world);
    if (!owner->run(engine::mls::init_mls_group(owner->session->state_handle(), kUploadConversation,
                                                bench::SignedInBenchSession::kUser)))
      std::abort();
    owner->testbed.on_server_thread([&](testbed::Server& s) { s.state().deployment.attachments_shared = shared; });
    if (!owner->db().execute("INSERT INTO outbox_attachment (message_id, position, filename, content_type, data) "
                             "VALUES (?1, 0, 'big.bin', 'application/octet-stream', randomblob(?2))",
                             {kUploadMessage, kUploadBytes}))
      std::abort();
  }
  ~UploadOwner() { owner.reset(); }

  // New bytes at the start, so a content-keyed upload is a new object every time.
  void change_first_bytes(std::int64_t n) {
    auto& db = owner->db();
    auto row = db.query_optional_integer("SELECT rowid FROM outbox_attachment WHERE message_id = ?1", {kUploadMessage});
    if (!row || !*row) std::abort();
    sqlite3_blob* blob = nullptr;
    if (sqlite3_blob_open(db.raw(), "outbox", "outbox_attachment", "data", **row, 1, &blob) != SQLITE_OK) std::abort();
    if (sqlite3_blob_write(blob, &n, sizeof n, 0) != SQLITE_OK) std::abort();
    sqlite3_blob_close(blob);
  }
  core::CoreResult<engine::messages::UploadedAttachment> upload() {
    auto rows = engine::outbox::read_outbox_attachment_rows(owner->db(), kUploadMessage);
    if (!rows || rows->empty()) std::abort();
    engine::attachments::UploadRequest request{
        .message_id = kUploadMessage,
        .index = 0,
        .row = rows->front(),
        .scope = engine::file_keys::UploadKeyScope::conversation(kUploadConversation)};
    return owner->run(engine::attachments::upload_attachment_stream(owner->session->state_handle(), std::move(request)));
  }
};

void run_uploads(benchmark::State& state, bool shared) {
  UploadOwner fixture(shared);
  std::int64_t n = 0;
  std::int64_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fixture.change_first_bytes(++n);
    reset_peak();
    const std::int64_t before = status_bytes("VmRSS:");
    state.ResumeTiming();
    auto uploaded = fixture.upload();
    state.PauseTiming();
    growth = std::max(growth, status_bytes("VmHWM:") - before);
    state.ResumeTiming();
    if (!uploaded) {
      state.SkipWithError(uploaded.error().display().c_str());
      break;
    }
  }
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
  state.SetBytesProcessed(state.iterations() * kUploadBytes);
}

void BM_UploadRingKeyed100MiB(benchmark::State& state) { run_uploads(state, false); }
void BM_UploadContentKeyed100MiB(benchmark::State& state) { run_uploads(state, true); }
BENCHMARK(BM_UploadRingKeyed100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_UploadContentKeyed100MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

}  // namespace attachment_upload_bench
