// The catch-up of every MLS group of an account against an in-process testbed: 200
// conversations whose local groups agree with the service (this device the one member,
// the log head at the local epoch, the own leaf rotated recently), so each pass catches up,
// sweeps and finds nothing to reconcile, migrate or rotate.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "bench_signed_in.hpp"
#include "venlox/engine/mls/catch_up_all.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/self_update.hpp"
#include "venlox/engine/session.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace catch_up_all_bench {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace venlox;

constexpr int kConversations = 200;

struct Setup : bench::SignedInBenchSession {
  Setup() : SignedInBenchSession("catch-up-all", 4, 2) {
    core::AppState& state = session->state();
    nlohmann::json world{{"conversations", nlohmann::json::array()}};
    for (int i = 0; i < kConversations; ++i) {
      const std::string id = fmt::format("c{}", i);
      world["conversations"].push_back({{"id", id},
                                        {"kind", i % 4 == 0 ? "dm" : "group"},
                                        {"roster", {{{"user_id", kUser}, {"member_since", "2026-01-01T00:00:00+00:00"}}}},
                                        {"generations", {{{"generation", 0}, {"head", 0}}}}});
      if (!engine::mls::create_mls_group(db(), state.ds().signers, id, 0, kUser, kDevice)) std::abort();
      engine::mls::record_self_update(db(), id, 0);
    }
    sign_in(std::move(world));
  }
};

void catch_up_all_settled(benchmark::State& state) {
  Setup s;
  auto app = s.session->state_handle();
  for (auto _ : state) {
    auto counts = s.run(engine::mls::catch_up_all_mls_groups(app, Setup::kUser));
    if (!counts || counts->checked != static_cast<std::uint64_t>(kConversations) || counts->reconciled != 0 ||
        counts->migrated != 0 || counts->self_updated != 0) {
      state.SkipWithError("the pass did not find 200 settled conversations");
      break;
    }
  }
}
BENCHMARK(catch_up_all_settled)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

}  // namespace catch_up_all_bench
