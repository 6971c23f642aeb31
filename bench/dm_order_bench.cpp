// The DM list's activity order: 5,000 DMs over an account database of 1,000,000 messages
// (200 per DM), their latest local message times read in batches of 500 ids and the list
// sorted by them, as listing the user's DMs does after the directory read.
#include <benchmark/benchmark.h>

#include <fmt/core.h>

#include <memory>

#include "bench_account.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/engine/dms/dm_channel.hpp"
#include "venlox/engine/stores/message_store/latest_sent_at.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace dm_order_bench {

namespace {

using namespace venlox;

constexpr int kDms = 5000;
constexpr int kPerDm = 200;

std::string dm_id(int d) { return fmt::format("dm{:05}", d); }

// Zone-less like the database's own times for half the DMs, RFC 3339 for the others.
std::string sent_at(int d, int m) {
  const int second = (d * 7919 + m * 13) % 86400;
  const int h = second / 3600, minute = (second / 60) % 60, s = second % 60;
  if (d % 2) return fmt::format("2026-01-01 {:02}:{:02}:{:02}", h, minute, s);
  return fmt::format("2026-01-01T{:02}:{:02}:{:02}Z", h, minute, s);
}

bench::BenchAccount& account() {
  // Built on first use and released at exit, which closes the database and removes its folder.
  static const std::unique_ptr<bench::BenchAccount> built = [] {
    auto a = std::make_unique<bench::BenchAccount>("venlox-bench-dm-order-", "u1");
    auto& db = *a->db;
    auto savepoint = core::db::Savepoint::begin(db, "fill");
    if (!savepoint) std::abort();
    for (int d = 0; d < kDms; ++d) {
      const std::string conversation = dm_id(d);
      for (int m = 0; m < kPerDm; ++m) {
        const std::string id = fmt::format("m{:05}{:03}", d, m);
        const std::string at = sent_at(d, m);
        auto r = db.execute(
            "INSERT INTO message (id, conversation_id, sender_id, ciphertext, sent_at) VALUES (?1, ?2, 'peer', X'00', ?3)",
            {std::string_view(id), std::string_view(conversation), std::string_view(at)});
        if (!r) std::abort();
      }
    }
    if (!savepoint->commit()) std::abort();
    return a;
  }();
  return *built;
}

std::vector<engine::dms::DmChannel> listed_dms() {
  std::vector<engine::dms::DmChannel> dms;
  for (int d = 0; d < kDms; ++d) {
    dms.push_back(engine::dms::DmChannel{.id = dm_id(d), .created_by = "u1", .created_at = "2025-01-01T00:00:00Z",
                                         .last_activity_at = "2025-01-01T00:00:00Z"});
  }
  return dms;
}

void BM_order_dms_by_activity(benchmark::State& state) {
  auto& db = *account().db;
  const auto fresh = listed_dms();
  std::vector<std::string> ids;
  for (const auto& dm : fresh) ids.push_back(dm.id);
  for (auto _ : state) {
    auto dms = fresh;
    auto latest = engine::message_store::latest_sent_at_by_conversation(db, ids);
    if (!latest || latest->size() != kDms) state.SkipWithError("unexpected activity read");
    for (auto& dm : dms) dm.last_activity_at = latest->at(dm.id);
    engine::dms::sort_dms_by_activity(dms);
    benchmark::DoNotOptimize(dms);
  }
}
BENCHMARK(BM_order_dms_by_activity)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace dm_order_bench
