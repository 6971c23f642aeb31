// The file key ring's two costs a user waits on: the upload key of a conversation whose
// ring is cached (goal: under 1 ms; no request leaves the device), and a first adoption of
// the ring through the testbed's keystate (goal: under 50 ms: one signed read, the open and
// the cache write).
#include <benchmark/benchmark.h>

#include "bench_signed_in.hpp"
#include "venlox/engine/file_keys/file_keys.hpp"
#include "venlox/engine/file_keys/upload_key.hpp"
#include "venlox/engine/mls/group_creation.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace file_keys_bench {

namespace {

using namespace venlox;

const std::string kBenchConversation = "c1";

// u1 signed in, alone in conversation c1, whose group (and ring) it created.
struct RingOwner : bench::SignedInBenchSession {
  RingOwner() : SignedInBenchSession("file-keys", 2, 2) {
    nlohmann::json world;
    world["conversations"] = nlohmann::json::array(
        {{{"id", kBenchConversation},
          {"kind", "group"},
          {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}}}});
    sign_in(world);
    if (!run(engine::mls::init_mls_group(session->state_handle(), kBenchConversation, kUser))) std::abort();
  }
};

void BM_ResolveUploadKeyWithACachedRing(benchmark::State& state) {
  RingOwner owner;
  auto app = owner.session->state_handle();
  const auto scope = engine::file_keys::UploadKeyScope::conversation(kBenchConversation);
  if (auto first = owner.run(engine::file_keys::resolve_upload_key(app, scope)); !first) {
    state.SkipWithError(first.error().display().c_str());
    return;
  }
  for (auto _ : state) {
    auto key = owner.run(engine::file_keys::resolve_upload_key(app, scope));
    if (!key) state.SkipWithError(key.error().display().c_str());
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_ResolveUploadKeyWithACachedRing)->Unit(benchmark::kMicrosecond);

void BM_FirstAdoptionThroughTheTestbed(benchmark::State& state) {
  RingOwner owner;
  auto app = owner.session->state_handle();
  for (auto _ : state) {
    state.PauseTiming();
    if (!owner.db().execute("DELETE FROM file_key_cache", {})) std::abort();
    state.ResumeTiming();
    auto ring = owner.run(engine::file_keys::adopt_file_keys(app, kBenchConversation, bench::SignedInBenchSession::kUser, false));
    if (!ring || !*ring) state.SkipWithError("no ring adopted");
    benchmark::DoNotOptimize(ring);
  }
}
BENCHMARK(BM_FirstAdoptionThroughTheTestbed)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace file_keys_bench
