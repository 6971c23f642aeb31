// The MLS store over the account database: one row put, read and deleted through the
// library's storage; a whole group loaded by size (2 to 128 members by default; 1,000 and
// 10,000 as well when VENLOX_BENCH_BIG_GROUPS is set, whose set-up takes minutes); and an
// ML-DSA-44 signer taken from the cache against one expanded from its seed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/core.h>

#include "grovekit/commit.hpp"
#include "grovekit/key_package.hpp"
#include "bench_account.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/ds/device_signer.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace mls_store_bench {

namespace {

using namespace venlox;
using engine::mls::MlsKvStorage;

constexpr grovekit::Ciphersuite kSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;
constexpr std::size_t kAddsPerCommit = 500;

using venlox::bench::BenchAccount;

// Key packages of the other members are built with a storage that keeps nothing.
class DiscardStorage final : public grovekit::StorageProvider {
 public:
  std::expected<void, grovekit::StorageError> write_key_package(grovekit::ByteView,
                                                                const grovekit::KeyPackageBundle&) override {
    return {};
  }
  std::expected<std::optional<grovekit::Secret>, grovekit::StorageError> read_psk(
      const grovekit::PreSharedKeyId&) override {
    return std::optional<grovekit::Secret>{};
  }
};

grovekit::KeyPackage member_key_package(std::size_t i) {
  auto signer = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kSuite));
  const std::string identity = fmt::format("member{}:d1", i);
  grovekit::CredentialWithKey credential{grovekit::Credential::basic(grovekit::Bytes(identity.begin(), identity.end())),
                                         signer->public_key()};
  DiscardStorage storage;
  auto built = grovekit::build_key_package(kSuite, *signer, credential, {}, storage);
  if (!built) std::abort();
  return std::move(built->key_package);
}

// The group "room" of `members` leaves in the database of its first member.
std::unique_ptr<BenchAccount> group_of(std::int64_t members) {
  auto bench = std::make_unique<BenchAccount>("venlox-bench-", fmt::format("group-{}", members));
  auto identity = engine::mls::device_signing_identity(*bench->db, bench->signers, "u1", "d1", kSuite);
  if (!identity) std::abort();
  grovekit::GroupCreateConfig create{kSuite, {}, engine::mls::generation_label("room", 0), {}, {}, {}};
  MlsKvStorage storage(*bench->db);
  auto group = grovekit::create_group(storage, identity->signer,
                                      grovekit::CredentialWithKey{identity->credential, identity->signature_key}, create);
  if (!group) std::abort();
  for (std::int64_t added = 1; added < members;) {
    grovekit::CommitOptions options;
    for (; added < members && options.own_proposals.size() < kAddsPerCommit; ++added)
      options.own_proposals.push_back(grovekit::AddProposal{member_key_package(static_cast<std::size_t>(added))});
    auto psks = grovekit::load_commit_psks(*group, storage, options);
    auto built = grovekit::build_commit(*group, options, std::move(*psks), identity->signer);
    if (!built || !grovekit::stage_commit(*group, storage, std::move(*built)) ||
        !grovekit::merge_own_commit(*group, storage))
      std::abort();
  }
  return bench;
}

void BM_MlsKvPut(benchmark::State& state) {
  BenchAccount bench("venlox-bench-", "kv-put");
  MlsKvStorage storage(*bench.db);
  const grovekit::Bytes value(1024, 7);
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string key = fmt::format(R"({{"value":{{"vec":[{}]}}}})", i++ % 4096);
    benchmark::DoNotOptimize(storage.put("EpochSecrets", crypto::as_bytes(key), value));
  }
}
BENCHMARK(BM_MlsKvPut)->UseRealTime();  // each put is its own transaction: disk time counts

void BM_MlsKvGet(benchmark::State& state) {
  BenchAccount bench("venlox-bench-", "kv-get");
  MlsKvStorage storage(*bench.db);
  const grovekit::Bytes value(1024, 7);
  (void)storage.begin_unit();  // one transaction for the set-up rows
  for (int i = 0; i < 4096; ++i)
    (void)storage.put("EpochSecrets", crypto::as_bytes(fmt::format(R"({{"value":{{"vec":[{}]}}}})", i)), value);
  (void)storage.commit_unit();
  std::int64_t i = 0;
  for (auto _ : state) {
    const std::string key = fmt::format(R"({{"value":{{"vec":[{}]}}}})", i++ % 4096);
    benchmark::DoNotOptimize(storage.get("EpochSecrets", crypto::as_bytes(key)));
  }
}
BENCHMARK(BM_MlsKvGet);

void BM_MlsKvPutThenDelete(benchmark::State& state) {
  BenchAccount bench("venlox-bench-", "kv-delete");
  MlsKvStorage storage(*bench.db);
  const grovekit::Bytes value(1024, 7);
  const std::string key = R"({"value":{"vec":[1]}})";
  for (auto _ : state) {
    (void)storage.put("EpochSecrets", crypto::as_bytes(key), value);
    benchmark::DoNotOptimize(storage.remove("EpochSecrets", crypto::as_bytes(key)));
  }
}
BENCHMARK(BM_MlsKvPutThenDelete)->UseRealTime();

void BM_LoadStoredGroup(benchmark::State& state) {
  const auto bench = group_of(state.range(0));
  // The first load widens the stored window; the measured ones read only.
  (void)engine::mls::load_mls_group(*bench->db, "room", 0);
  for (auto _ : state) benchmark::DoNotOptimize(engine::mls::load_mls_group(*bench->db, "room", 0));
  state.counters["leaves"] = static_cast<double>(state.range(0));
}
void group_sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t members : {2, 16, 128}) b->Arg(members);
  if (std::getenv("VENLOX_BENCH_BIG_GROUPS") != nullptr) b->Arg(1000)->Arg(10000);
}
BENCHMARK(BM_LoadStoredGroup)->Apply(group_sizes)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SignerCacheHit(benchmark::State& state) {
  core::SignerCache cache;
  auto pair = grovekit::generate_signature_key_pair(grovekit::SignatureScheme::MLDSA44);
  (void)core::cached_mldsa44_signer(cache, *pair);
  for (auto _ : state) benchmark::DoNotOptimize(core::cached_mldsa44_signer(cache, *pair));
}
BENCHMARK(BM_SignerCacheHit);

void BM_SignerSeedExpansion(benchmark::State& state) {
  auto pair = grovekit::generate_signature_key_pair(grovekit::SignatureScheme::MLDSA44);
  for (auto _ : state)
    benchmark::DoNotOptimize(
        crypto::mldsa::SigningKey::from_seed(crypto::mldsa::ParameterSet::MlDsa44, pair->private_key()));
}
BENCHMARK(BM_SignerSeedExpansion);

}  // namespace

}  // namespace mls_store_bench
