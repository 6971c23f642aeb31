// Following a commit log: a member of a 100-member group, joined by Welcome, applies the
// log's next 100 commits (each another member's leaf update, as the delivery service
// sends them in base64) one epoch at a time through the replay's row step, each step
// loading the stored group, processing and merging the commit and storing the new epoch.
// Every iteration starts again from the joined epoch (the applied epochs are rolled back).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/core.h>

#include "grovekit/commit.hpp"
#include "grovekit/key_package.hpp"
#include "venlox/api/codec.hpp"
#include "bench_account.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/mls/commit_row_apply.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace commit_replay_bench {

namespace {

using namespace venlox;
using engine::mls::MlsKvStorage;

constexpr grovekit::Ciphersuite kSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;
constexpr std::size_t kMembers = 100;
constexpr std::size_t kCommits = 100;

using venlox::bench::BenchAccount;

// A key package of `user`:`device` whose private half lands in `storage`.
grovekit::KeyPackage key_package_in(grovekit::StorageProvider& storage, const grovekit::Signer& signer,
                                    const grovekit::Bytes& public_key, const std::string& identity) {
  grovekit::CredentialWithKey credential{grovekit::Credential::basic(grovekit::Bytes(identity.begin(), identity.end())),
                                         public_key};
  auto built = grovekit::build_key_package(kSuite, signer, credential, {}, storage);
  if (!built) std::abort();
  return std::move(built->key_package);
}

grovekit::KeyPackage stranger_key_package(grovekit::StorageProvider& storage, std::size_t i) {
  auto signer = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kSuite));
  return key_package_in(storage, *signer, signer->public_key(), fmt::format("member{}:d1", i));
}

// The receiver joined "room" at epoch 1, and the 100 commits that follow, in base64.
struct ReplayWorld {
  BenchAccount sender{"venlox-bench-", "replay-sender"};
  BenchAccount receiver{"venlox-bench-", "replay-receiver"};
  std::vector<std::string> log;

  ReplayWorld() {
    auto own = engine::mls::device_signing_identity(*receiver.db, receiver.signers, "u1", "d1", kSuite);
    auto author = engine::mls::device_signing_identity(*sender.db, sender.signers, "u2", "e1", kSuite);
    if (!own || !author) std::abort();
    MlsKvStorage receiver_storage(*receiver.db);
    MlsKvStorage storage(*sender.db);
    grovekit::GroupCreateConfig create{kSuite, engine::mls::standard_join_config(),
                                       engine::mls::generation_label("room", 0), {}, {}, {}};
    auto group = grovekit::create_group(storage, author->signer,
                                        grovekit::CredentialWithKey{author->credential, author->signature_key}, create);
    if (!group) std::abort();

    grovekit::CommitOptions adds;
    adds.own_proposals.push_back(
        grovekit::AddProposal{key_package_in(receiver_storage, own->signer, own->signature_key, "u1:d1")});
    for (std::size_t i = 2; i < kMembers; ++i)
      adds.own_proposals.push_back(grovekit::AddProposal{stranger_key_package(storage, i)});
    auto staged = commit(*group, storage, author->signer, std::move(adds));
    auto welcome = grovekit::encode_mls_message(grovekit::MlsMessage{staged.version, *staged.welcome});
    if (!welcome || !engine::mls::apply_welcome(*receiver.db, *welcome, "room")) std::abort();

    for (std::size_t i = 0; i < kCommits; ++i) {
      grovekit::CommitOptions update;
      update.force_self_update = true;
      auto next = commit(*group, storage, author->signer, std::move(update));
      auto bytes = grovekit::encode_mls_message(next.commit);
      if (!bytes) std::abort();
      log.push_back(api::base64_encode(*bytes));
    }
  }

  static grovekit::StagedCommitMessages commit(grovekit::MlsGroup& group, MlsKvStorage& storage,
                                               const grovekit::Signer& signer, grovekit::CommitOptions options) {
    auto psks = grovekit::load_commit_psks(group, storage, options);
    if (!psks) std::abort();
    auto built = grovekit::build_commit(group, options, std::move(*psks), signer);
    if (!built) std::abort();
    auto staged = grovekit::stage_commit(group, storage, std::move(*built));
    if (!staged || !grovekit::merge_own_commit(group, storage)) std::abort();
    return std::move(*staged);
  }
};

void BM_ReplayHundredCommitsInAHundredMemberGroup(benchmark::State& state) {
  ReplayWorld world;
  core::db::Connection& db = *world.receiver.db;
  for (auto _ : state) {
    auto rewind = core::db::Savepoint::begin(db, "bench_replay");
    if (!rewind) std::abort();
    std::uint64_t epoch = 1;
    for (const auto& row : world.log) {
      auto outcome = engine::mls::apply_commit_row(db, "room", 0, row, epoch);
      auto* applied = std::get_if<engine::mls::AppliedRow>(&outcome);
      if (applied == nullptr || applied->new_epoch != epoch + 1) std::abort();
      epoch = applied->new_epoch;
    }
    benchmark::DoNotOptimize(epoch);
  }  // the savepoint rolls the epochs back
  state.counters["commits"] = static_cast<double>(kCommits);
  state.counters["members"] = static_cast<double>(kMembers);
}
BENCHMARK(BM_ReplayHundredCommitsInAHundredMemberGroup)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace commit_replay_bench
