// Enqueue throughput of the outbox: unsent message rows stored one statement at a time (the
// commit point of every send), and the lease write and release each send takes around it;
// and one whole send_message against an in-process testbed over loopback: the unsent row,
// the pre-seal catch-up, the seal, the post and the mark as sent.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_account.hpp"
#include "bench_signed_in.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/outbox/send_message.hpp"
#include "venlox/engine/stores/outbox_rows.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace outbox_bench {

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

// This device alone in the group of conversation "c1", its local group at the service's head.
struct SendSetup : bench::SignedInBenchSession {
  SendSetup() : SignedInBenchSession("outbox-send", 2, 2) {
    core::AppState& state = session->state();
    if (!engine::mls::create_mls_group(db(), state.ds().signers, "c1", 0, kUser, kDevice)) std::abort();
    engine::mls::record_self_update(db(), "c1", 0);
    sign_in({{"conversations",
              {{{"id", "c1"},
                {"kind", "group"},
                {"roster", {{{"user_id", "u1"}, {"member_since", "2026-01-01T00:00:00+00:00"}}}},
                {"generations", {{{"generation", 0}, {"head", 0}}}}}}}});
  }
};

void BM_SendMessageRoundTrip(benchmark::State& st) {
  SendSetup s;
  auto app = s.session->state_handle();
  std::int64_t n = 0;
  for (auto _ : st) {
    engine::outbox::SendMessageRequest request{.conversation_id = "c1", .sender_id = "u1",
                                               .content = fmt::format("message number {}", n++)};
    auto sent = s.run(engine::outbox::run_send_message(app, std::move(request)));
    if (!sent || sent->send_state) {
      const std::string why = sent ? std::string("the row is still unsent") : sent.error().display();
      st.SkipWithError(why.c_str());
      break;
    }
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SendMessageRoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace outbox_bench
