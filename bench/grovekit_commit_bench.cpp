// Group operation costs by group size and suite: creating and processing a commit that
// adds one member (with an update path), a self-update, making a welcome and joining from it, one commit that
// adds everyone with its welcome, and storing and loading a member's whole group state (with the stored bytes as
// counters).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "../grovekit/tests/group_clients.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace grovekit_commit_bench {

using namespace grovekit;
using namespace grovekit::testing;

namespace {

constexpr Ciphersuite kClassic = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
constexpr Ciphersuite kHybrid = Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// alice made the group and added everyone in one commit, then updated once; bob joined.
// Commits go out as public messages so one prebuilt commit can be processed repeatedly.
struct World {
  std::unique_ptr<Client> alice, bob, newcomer;
  KeyPackage newcomer_kp;
};

MlsGroupJoinConfig bench_config() {
  MlsGroupJoinConfig c = test_join_config();
  c.wire_format_policy.outgoing = OutgoingWireFormatPolicy::AlwaysPlaintext;
  c.wire_format_policy.incoming = IncomingWireFormatPolicy::AlwaysPlaintext;
  return c;
}

StagedCommitMessages commit_and_stage(Client& c, const CommitOptions& options) {
  auto built = build_commit(*c.group, options, {}, c.signer).value();
  return stage_commit(*c.group, c.storage, std::move(built)).value();
}

World& world(Ciphersuite suite, std::size_t size) {
  static std::map<std::pair<Ciphersuite, std::size_t>, std::unique_ptr<World>> worlds;
  auto& slot = worlds[{suite, size}];
  if (slot) return *slot;
  slot = std::make_unique<World>();
  World& w = *slot;
  w.alice = Client::make(suite, "alice:1");
  w.bob = Client::make(suite, "bob:1");
  GroupCreateConfig create{suite, bench_config(), Bytes{'b', 'e', 'n', 'c', 'h'}, {}, {}, {}};
  w.alice->group = create_group(w.alice->storage, w.alice->signer, w.alice->credential, create).value();
  CommitOptions add;
  const KeyPackage bob_kp = w.bob->key_package(suite);
  add.own_proposals.push_back(AddProposal{bob_kp});
  for (std::size_t i = 2; i < size; ++i) {
    auto other = Client::make(suite, "member:" + std::to_string(i));
    add.own_proposals.push_back(AddProposal{other->key_package(suite)});
  }
  auto messages = commit_and_stage(*w.alice, add);
  merge_own_commit(*w.alice->group, w.alice->storage).value();
  w.bob->group = join_from_welcome(w.bob->storage, *messages.welcome, bench_config()).value();
  CommitOptions update;
  update.force_self_update = true;
  auto updated = commit_and_stage(*w.alice, update);
  auto staged = stage_received_commit(*w.bob->group, w.bob->storage, updated.commit).value();
  merge_commit_into_group(*w.bob->group, w.bob->storage, std::move(staged)).value();
  merge_own_commit(*w.alice->group, w.alice->storage).value();
  w.newcomer = Client::make(suite, "newcomer:1");
  w.newcomer_kp = w.newcomer->key_package(suite);
  return w;
}

// An add as members make it: with the committer's update path beside the proposal.
CommitOptions add_newcomer(const World& w) {
  CommitOptions o;
  o.own_proposals.push_back(AddProposal{w.newcomer_kp});
  o.create_group_info = true;
  o.force_self_update = true;
  return o;
}
CommitOptions self_update() {
  CommitOptions o;
  o.force_self_update = true;
  return o;
}

MlsMessage staged_message(World& w, const CommitOptions& options) {
  auto built = build_commit(*w.alice->group, options, {}, w.alice->signer).value();
  auto staged = stage_commit(*w.alice->group, w.alice->storage, std::move(built)).value();
  clear_pending_commit(*w.alice->group, w.alice->storage).value();
  return std::move(staged.commit);
}

void create_commit(benchmark::State& state, const CommitOptions& options, World& w) {
  for (auto _ : state) {
    auto built = build_commit(*w.alice->group, options, {}, w.alice->signer);
    if (!built) state.SkipWithError(built.error().message().c_str());
    benchmark::DoNotOptimize(built);
  }
}

void process_commit(benchmark::State& state, const MlsMessage& message, World& w) {
  for (auto _ : state) {
    auto staged = stage_received_commit(*w.bob->group, w.bob->storage, message);
    if (!staged) state.SkipWithError(staged.error().message().c_str());
    benchmark::DoNotOptimize(staged);
  }
}

Ciphersuite suite_of(const benchmark::State& s) { return static_cast<Ciphersuite>(s.range(0)); }
std::size_t size_of(const benchmark::State& s) { return static_cast<std::size_t>(s.range(1)); }

void BM_CreateAddCommit(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  create_commit(state, add_newcomer(w), w);
}
void BM_ProcessAddCommit(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  process_commit(state, staged_message(w, add_newcomer(w)), w);
}
void BM_CreateSelfUpdate(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  create_commit(state, self_update(), w);
}
void BM_ProcessSelfUpdate(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  process_commit(state, staged_message(w, self_update()), w);
}

void BM_JoinFromWelcome(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  auto built = build_commit(*w.alice->group, add_newcomer(w), {}, w.alice->signer).value();
  const Welcome welcome = *built.welcome;
  const auto& bundle = w.newcomer->bundle_for(w.newcomer_kp);
  const Bytes reference = key_package_reference(w.newcomer_kp).value();
  for (auto _ : state) {
    // Joining uses the key package up: each round starts from a storage that holds it.
    state.PauseTiming();
    MemoryStorage storage;
    write_key_package_bundle(storage, reference, bundle).value();
    state.ResumeTiming();
    auto joined = join_from_welcome(storage, welcome, bench_config());
    if (!joined) state.SkipWithError(joined.error().message().c_str());
    benchmark::DoNotOptimize(joined);
  }
  state.counters["welcome_bytes"] = static_cast<double>(encode_mls_message({kMls10, welcome}).value().size());
}

// alice adds everyone in one commit (the add-all commit a large group starts with) and
// makes its welcome; the new members' key packages are made beforehand. Process CPU: the
// welcome's work runs partly on pool threads.
void BM_AddEveryoneInOneCommit(benchmark::State& state) {
  const Ciphersuite suite = suite_of(state);
  const std::size_t size = size_of(state);
  std::vector<KeyPackage> kps;
  for (std::size_t i = 1; i < size; ++i) kps.push_back(Client::make(suite, "member:" + std::to_string(i))->key_package(suite));
  std::size_t welcome_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto alice = Client::make(suite, "alice:1");
    GroupCreateConfig create{suite, bench_config(), Bytes{'a', 'l', 'l'}, {}, {}, {}};
    alice->group = create_group(alice->storage, alice->signer, alice->credential, create).value();
    CommitOptions add;
    for (const auto& kp : kps) add.own_proposals.push_back(AddProposal{kp});
    state.ResumeTiming();
    auto built = build_commit(*alice->group, add, {}, alice->signer);
    if (!built) {
      state.SkipWithError(built.error().message().c_str());
      return;
    }
    auto messages = stage_commit(*alice->group, alice->storage, std::move(*built)).value();
    merge_own_commit(*alice->group, alice->storage).value();
    welcome_bytes = messages.welcome->encrypted_group_info.size();
    benchmark::DoNotOptimize(messages);
  }
  state.counters["encrypted_group_info_bytes"] = static_cast<double>(welcome_bytes);
}

void BM_StoreGroup(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  std::size_t bytes = 0, tree_bytes = 0;
  for (auto _ : state) {
    MemoryStorage storage;
    store_group(storage, *w.bob->group).value();
    bytes = storage.bytes_written;
    tree_bytes = storage.row(labels::kTree, group_key_text(w.bob->group->group_id()))->size();
  }
  state.counters["stored_bytes"] = static_cast<double>(bytes);
  state.counters["tree_bytes"] = static_cast<double>(tree_bytes);
}

void BM_LoadGroup(benchmark::State& state) {
  World& w = world(suite_of(state), size_of(state));
  MemoryStorage storage;
  store_group(storage, *w.bob->group).value();
  for (auto _ : state) {
    auto loaded = load_group(storage, w.bob->group->group_id());
    if (!loaded || !*loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["stored_bytes"] = static_cast<double>(storage.bytes_written);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (auto suite : {kClassic, kHybrid})
    for (long n : {2, 10, 100, 1000}) b->Args({static_cast<long>(suite), n});
  // Wall time: the tree work runs partly on pool threads, which the CPU column misses.
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

// A join also at ten thousand members in the classic suite, where its growth with the group shows;
// the post-quantum suite's world at that size takes minutes to make. The CPU column is the
// process's: a joiner checks the leaves' signatures partly on pool threads.
void join_sizes(benchmark::internal::Benchmark* b) {
  sizes(b);
  b->Args({static_cast<long>(kClassic), 10000});
  b->MeasureProcessCPUTime();
}

}  // namespace

BENCHMARK(BM_CreateAddCommit)->Apply(sizes);
BENCHMARK(BM_ProcessAddCommit)->Apply(sizes);
BENCHMARK(BM_CreateSelfUpdate)->Apply(sizes);
BENCHMARK(BM_ProcessSelfUpdate)->Apply(sizes);
BENCHMARK(BM_JoinFromWelcome)->Apply(join_sizes);
// One round each: at ten thousand members a round takes seconds.
BENCHMARK(BM_AddEveryoneInOneCommit)
    ->ArgsProduct({{static_cast<long>(kClassic), static_cast<long>(kHybrid)}, {1000, 2000, 10000}})
    ->Iterations(1)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreGroup)->Apply(sizes);
BENCHMARK(BM_LoadGroup)->Apply(sizes);

}  // namespace grovekit_commit_bench
