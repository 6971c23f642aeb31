// The unread counts of every conversation over an account database of 1,000,000 messages in
// 1,000 conversations, half of them with a read cursor halfway through: as the command reads
// them (the kept counters), as the deriving statement gives them (the conversation walk probes
// the message index once per conversation and each count reads only the index entries after
// its cursor), the rebuild of the counters when they are in doubt, one step of their build in
// the background and the counts read while it is half-way, and what keeping them adds
// to storing one message and to moving one cursor.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <memory>

#include "bench_account.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/read_state/read_cursors.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace unread_counts_bench {

namespace {

using namespace venlox;

constexpr int kConversations = 1000;
constexpr int kPerConversation = 1000;

std::string sent_at(int i) { return fmt::format("2026-01-01T{:02}:{:02}:{:02}+00:00", i / 3600, (i / 60) % 60, i % 60); }

bench::BenchAccount& account() {
  // Built on first use and released at exit, which closes the database and removes its folder.
  static const std::unique_ptr<bench::BenchAccount> built = [] {
    auto a = std::make_unique<bench::BenchAccount>("venlox-bench-unread-", "u1");
    auto& db = *a->db;
    auto savepoint = core::db::Savepoint::begin(db, "fill");
    if (!savepoint) std::abort();
    for (int c = 0; c < kConversations; ++c) {
      const std::string conversation = fmt::format("c{:04}", c);
      for (int m = 0; m < kPerConversation; ++m) {
        const std::string id = fmt::format("m{:04}{:04}", c, m);
        const std::string at = sent_at(m);
        auto r = db.execute(
            "INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) VALUES (?1, ?2, ?3, X'00', ?4)",
            {std::string_view(id), std::string_view(conversation), std::string_view(m % 10 == 0 ? "me" : "peer"),
             std::string_view(at)});
        if (!r) std::abort();
      }
      if (c % 2 == 0) {
        const std::string half = fmt::format("m{:04}{:04}", c, kPerConversation / 2);
        if (!engine::read_state::advance_read_cursor(db, conversation, sent_at(kPerConversation / 2), half))
          std::abort();
      }
    }
    if (!savepoint->commit()) std::abort();
    // Counters are built by the upkeep after an unlock; here at once, so the reads below
    // read kept counters.
    if (!engine::read_state::rebuild_unread_counters(db, "me")) std::abort();
    return a;
  }();
  return *built;
}

void BM_get_unread_counts(benchmark::State& state) {
  auto& db = *account().db;
  for (auto _ : state) {
    auto counts = engine::read_state::unread_counts(db, "me");
    if (!counts || counts->size() != kConversations) state.SkipWithError("unexpected counts");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_get_unread_counts)->Unit(benchmark::kMillisecond);

void BM_derive_unread_counts(benchmark::State& state) {
  auto& db = *account().db;
  for (auto _ : state) {
    auto counts = engine::read_state::derive_unread_counts(db, "me");
    if (!counts || counts->size() != kConversations) state.SkipWithError("unexpected counts");
    benchmark::DoNotOptimize(counts);
  }
}
BENCHMARK(BM_derive_unread_counts)->Unit(benchmark::kMillisecond);

void BM_rebuild_unread_counters(benchmark::State& state) {
  auto& db = *account().db;
  for (auto _ : state) {
    if (!engine::read_state::rebuild_unread_counters(db, "me")) state.SkipWithError("rebuild failed");
  }
}
BENCHMARK(BM_rebuild_unread_counters)->Unit(benchmark::kMillisecond);

// One step of the upkeep's background build (eight conversations counted), the longest the
// build holds the database at a time; the build is started again whenever it ends.
void BM_unread_build_step(benchmark::State& state) {
  auto& db = *account().db;
  if (!engine::read_state::start_unread_counter_build(db, "me")) state.SkipWithError("start failed");
  for (auto _ : state) {
    auto done = engine::read_state::build_unread_counters_step(db, "me", 8);
    if (!done) state.SkipWithError("step failed");
    if (done && *done) {
      state.PauseTiming();
      if (!engine::read_state::start_unread_counter_build(db, "me")) state.SkipWithError("start failed");
      state.ResumeTiming();
    }
  }
  if (!engine::read_state::rebuild_unread_counters(db, "me")) state.SkipWithError("rebuild failed");
}
BENCHMARK(BM_unread_build_step)->Unit(benchmark::kMillisecond);

// The counts read while the build is half-way: the kept counters of the conversations it
// counted and the derived counts of the rest.
void BM_unread_counts_while_building(benchmark::State& state) {
  auto& db = *account().db;
  if (!engine::read_state::start_unread_counter_build(db, "me")) state.SkipWithError("start failed");
  if (!engine::read_state::build_unread_counters_step(db, "me", kConversations / 2)) state.SkipWithError("step failed");
  for (auto _ : state) {
    auto counts = engine::read_state::unread_counts(db, "me");
    if (!counts || counts->size() != kConversations) state.SkipWithError("unexpected counts");
    benchmark::DoNotOptimize(counts);
  }
  if (!engine::read_state::rebuild_unread_counters(db, "me")) state.SkipWithError("rebuild failed");
}
BENCHMARK(BM_unread_counts_while_building)->Unit(benchmark::kMillisecond);

// One message stored and removed again, so the database stays as it was: the counter
// triggers run on both.
void BM_store_and_remove_one_message(benchmark::State& state) {
  auto& db = *account().db;
  if (!engine::read_state::unread_counts(db, "me")) state.SkipWithError("counters not kept");
  for (auto _ : state) {
    auto added = db.execute(
        "INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) VALUES ('probe', 'c0500', 'peer', "
        "X'00', '2026-01-02T00:00:00+00:00')");
    auto removed = db.execute("DELETE FROM message WHERE id = 'probe'");
    if (!added || !removed) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_store_and_remove_one_message)->Unit(benchmark::kMicrosecond);

// A cursor moved to a new place in a conversation of 1,000 messages: its counter is counted
// afresh from the index range after the cursor. It stays before the conversation's last
// message, so every conversation keeps an unread count for the benchmarks above.
void BM_move_one_cursor(benchmark::State& state) {
  auto& db = *account().db;
  if (!engine::read_state::unread_counts(db, "me")) state.SkipWithError("counters not kept");
  int step = 0;
  for (auto _ : state) {
    const int at = 1 + ++step % (kPerConversation - 2);
    auto moved = db.execute(
        "INSERT INTO read_cursor (conversation_id, last_read_at, last_read_message_id) VALUES ('c0000', ?1, ?2) "
        "ON CONFLICT(conversation_id) DO UPDATE SET last_read_at = excluded.last_read_at, "
        "last_read_message_id = excluded.last_read_message_id",
        {std::string_view(sent_at(at)), std::string_view(fmt::format("m0000{:04}", at))});
    if (!moved) state.SkipWithError("write failed");
  }
}
BENCHMARK(BM_move_one_cursor)->Unit(benchmark::kMicrosecond);

}  // namespace

}  // namespace unread_counts_bench
