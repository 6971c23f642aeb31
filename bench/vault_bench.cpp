// Listing a vault of 1,000 entries as the vault page asks for it: every entry read through
// the testbed, opened under the vault key and written back into the cache, then the cache and
// the queue read and merged (goal: under 500 ms for the whole list).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "bench_signed_in.hpp"
#include "venlox/engine/vault/vault.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace vault_bench {

namespace {

using namespace venlox;

constexpr int kEntryCount = 1000;

// u1 signed in with 1,000 vault entries at the service, sealed as a device of u1 seals them.
struct VaultOwner : bench::SignedInBenchSession {
  VaultOwner() : SignedInBenchSession("vault", 2, 2) {
    sign_in();
    for (int i = 0; i < kEntryCount; ++i) {
      const std::string id = fmt::format("01HZY3K8Q4W5E6R7T8Y9Z{:05}", i);
      const std::string body = fmt::format("note number {} with a link https://example.com/{} and a few words", i, i);
      const std::string created = fmt::format("2026-03-01T10:{:02}:{:02}Z", (i / 60) % 60, i % 60);
      if (!run(engine::vault::save_vault_entry(session->state_handle(), kUser, id,
                                               engine::vault::VaultEntryPlain{.body = body}, created)))
        std::abort();
    }
  }
};

void BM_ListThousandEntryVault(benchmark::State& state) {
  VaultOwner owner;
  auto app = owner.session->state_handle();
  for (auto _ : state) {
    auto entries = owner.run(engine::vault::list_vault_messages(app, bench::SignedInBenchSession::kUser));
    if (!entries || entries->size() != kEntryCount) state.SkipWithError("the list is not the 1,000 entries");
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BM_ListThousandEntryVault)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace vault_bench
