// The local part of an external join into a 1,000-leaf group on an open account database:
// the GroupInfo's tree verified, every leaf judged, the signer found, the external commit
// built, the branch stored and merged with its marker, the new GroupInfo made. Each join is
// rolled back after the measurement.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "../grovekit/tests/group_clients.hpp"
#include "bench_account.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/mls/external_join_build.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace external_join_bench {

namespace {

using namespace venlox;

constexpr grovekit::Ciphersuite kSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// One account database in a temporary folder.
struct Device : bench::BenchAccount {
  explicit Device(const std::string& name) : BenchAccount("venlox-extjoin-bench-", name) {}
};

// The GroupInfo a member of a `size`-leaf group "c1" publishes.
grovekit::GroupInfo published_group_info(std::size_t size) {
  using grovekit::testing::Client;
  auto creator = Client::make(kSuite, "u2:e1");
  grovekit::GroupCreateConfig create{kSuite, engine::mls::standard_join_config(), grovekit::Bytes{'c', '1'}, {}, {}, {}};
  creator->group = grovekit::create_group(creator->storage, creator->signer, creator->credential, create).value();
  grovekit::CommitOptions add;
  for (std::size_t i = 1; i < size; ++i) {
    auto other = Client::make(kSuite, "u" + std::to_string(i + 2) + ":d1");
    add.own_proposals.push_back(grovekit::AddProposal{other->key_package(kSuite)});
  }
  auto built = grovekit::build_commit(*creator->group, add, {}, creator->signer).value();
  grovekit::stage_commit(*creator->group, creator->storage, std::move(built)).value();
  grovekit::merge_own_commit(*creator->group, creator->storage).value();
  return grovekit::make_current_group_info(*creator->group, creator->signer).value();
}

void BM_ExternalJoinInto1000Leaves(benchmark::State& state) {
  Device device("u1");
  const grovekit::GroupInfo info = published_group_info(static_cast<std::size_t>(state.range(0)));
  // Nothing pinned: every leaf is Unverifiable, so the join goes through the whole check.
  const engine::mls::IdentityDirectory directory;
  for (auto _ : state) {
    auto savepoint = core::db::Savepoint::begin(*device.db, "bench");
    auto joined = engine::mls::external_join_from_group_info(*device.db, device.signers, "c1", 0, "u1", "d1", kSuite,
                                                             info, directory, std::nullopt);
    if (!joined) state.SkipWithError(joined.error().display().c_str());
    benchmark::DoNotOptimize(joined);
    state.PauseTiming();
    savepoint->rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExternalJoinInto1000Leaves)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace external_join_bench
