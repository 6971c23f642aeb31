// Enqueue throughput of the outbox: unsent message rows stored one statement at a time (the
// commit point of every send), and the lease write and release each send takes around it.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include "bench_account.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

namespace {

using namespace venlox;

void BM_OutboxEnqueue(benchmark::State& st) {
  bench::BenchAccount account("venlox-bench-outbox-", "enqueue");
  std::int64_t n = 0;
  for (auto _ : st) {
    engine::outbox::OutboxMessage message{.id = fmt::format("01HZY3K8Q4W5E6R7T8{:08}", n),
                                          .conversation_id = fmt::format("c{}", n % 8),
                                          .sender_id = "u1",
                                          .content = fmt::format("message number {} with some text in it", n),
                                          .sent_at = fmt::format("2026-01-01T00:00:{:02}.{:06}+00:00", (n / 1000000) % 60,
                                                                 n % 1000000)};
    auto stored = engine::outbox::insert_outbox_message(*account.db, message, {});
    if (!stored) st.SkipWithError(stored.error().display().c_str());
    ++n;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OutboxEnqueue);

void BM_OutboxLeaseWriteAndRelease(benchmark::State& st) {
  bench::BenchAccount account("venlox-bench-outbox-", "lease");
  std::int64_t now = 1'700'000'000'000;
  for (auto _ : st) {
    auto written = engine::outbox::upsert_outbox_claim(*account.db, "01HZY3K8Q4W5E6R7T8Y9ZABCDE", "app:BENCH", now++);
    if (!written || !*written) st.SkipWithError("lease not written");
    auto released = engine::outbox::delete_outbox_claim(*account.db, "01HZY3K8Q4W5E6R7T8Y9ZABCDE", "app:BENCH");
    if (!released) st.SkipWithError(released.error().display().c_str());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_OutboxLeaseWriteAndRelease);

}  // namespace

BENCHMARK_MAIN();
