// One sync's local work at a large scale: 10,000 remote decisions merged into a table of
// 10,000 (half of them newer, so half are written and every pin is derived again), then the
// decision whether to push (goal: under 500 ms together).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_account.hpp"
#include "venlox/engine/safety/contact_pins.hpp"
#include "venlox/engine/safety/verification_sync.hpp"

namespace verification_sync_bench {

namespace {

using namespace venlox;
using engine::safety::VerificationRecord;

constexpr int kRecords = 10'000;

std::string peer(int i) { return fmt::format("peer-{:05}", i); }
std::string fingerprint(int i) { return fmt::format("{:064x}", i); }

struct DecisionTable : bench::BenchAccount {
  DecisionTable() : BenchAccount("venlox-bench-verification-sync-", "u1") {
    for (int i = 0; i < kRecords; ++i) {
      remote.push_back({peer(i), fingerprint(i), i % 2 == 0, i % 2 == 0 ? "2026-02-01T00:00:00.000Z"
                                                                        : "2025-12-01T00:00:00.000Z"});
    }
  }
  // The local table as it stood before the merge: every peer pinned, decided in January.
  void reset() {
    if (!db->exec("BEGIN") || !db->exec("DELETE FROM verification_record") ||
        !db->exec("DELETE FROM contact_verification"))
      std::abort();
    for (int i = 0; i < kRecords; ++i) {
      const std::string id = peer(i);
      const std::string fp = fingerprint(i);
      if (!db->execute("INSERT INTO contact_verification (peer_user_id, account_id_pub, identity_version, verified) "
                       "VALUES (?1, X'00', 1, 0)",
                       {std::string_view(id)}) ||
          !db->execute("INSERT INTO verification_record (peer_user_id, key_fp, verified, decided_at) "
                       "VALUES (?1, ?2, 0, '2026-01-01T00:00:00.000Z')",
                       {std::string_view(id), std::string_view(fp)}))
        std::abort();
    }
    if (!db->exec("COMMIT")) std::abort();
  }
  std::vector<VerificationRecord> remote;
};

void BM_MergeTenThousandIntoTenThousand(benchmark::State& state) {
  DecisionTable table;
  for (auto _ : state) {
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
    auto changed = engine::safety::merge_remote_verifications(*table.db, table.remote);
    auto local = engine::safety::read_all_verification_records(*table.db);
    if (!changed || !local || local->size() != kRecords) {
      state.SkipWithError("the merge failed");
      break;
    }
    const bool push = engine::safety::verification_push_needed(*local, table.remote);
    if (!push) state.SkipWithError("the older half of the blob must be pushed over");
    benchmark::DoNotOptimize(push);
  }
}
BENCHMARK(BM_MergeTenThousandIntoTenThousand)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

}  // namespace verification_sync_bench
