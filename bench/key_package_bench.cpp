// Costs of this device's key packages and welcomes on an open account database: the six
// builds of a rotation (five packages and a last-resort one, bundles stored), and the local
// part of an intake of 20 welcomes (decoding, staging with the stored bundle, joining,
// storing each group with its markers), each rolled back after the measurement.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <grovekit/commit.hpp>
#include <grovekit/framing.hpp>
#include <grovekit/group.hpp>
#include <grovekit/key_package.hpp>

#include "bench_account.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/key_packages.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace key_package_bench {

namespace {

namespace fs = std::filesystem;
using namespace venlox;

constexpr grovekit::Ciphersuite kSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// One account database in a temporary folder.
struct Device : bench::BenchAccount {
  explicit Device(const std::string& name) : BenchAccount("venlox-kp-bench-", name) {}
};

void BM_RotationBuilds(benchmark::State& state) {
  Device device("u1");
  for (auto _ : state) {
    auto savepoint = core::db::Savepoint::begin(*device.db, "bench");
    for (int i = 0; i < 6; ++i) {
      benchmark::DoNotOptimize(engine::mls::build_key_package(*device.db, device.signers, "u1", "d1", 0x0052, i == 5));
    }
    state.PauseTiming();
    savepoint->rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RotationBuilds)->Unit(benchmark::kMillisecond);

// 20 groups of a member, each adding the device with one of its key packages.
std::vector<std::pair<std::string, crypto::Bytes>> welcomes_for(Device& member, Device& device, int count) {
  std::vector<std::pair<std::string, crypto::Bytes>> out;
  auto identity = engine::mls::device_signing_identity(*member.db, member.signers, "u2", "e1", kSuite);
  if (!identity) std::abort();
  const grovekit::CredentialWithKey credential{identity->credential, identity->signature_key};
  for (int i = 0; i < count; ++i) {
    auto built = engine::mls::build_key_package(*device.db, device.signers, "u1", "d1", 0x0052, false);
    if (!built) std::abort();
    auto package = grovekit::decode_exact_with(built->key_package, [](grovekit::Reader& r) {
      return grovekit::read_key_package(r);
    });
    const std::string conversation = "conv" + std::to_string(i);
    grovekit::GroupCreateConfig config{kSuite, engine::mls::standard_join_config(),
                                       grovekit::Bytes(conversation.begin(), conversation.end()), {}, {}, {}};
    engine::mls::MlsKvStorage storage(*member.db);
    auto group = grovekit::create_group(storage, identity->signer, credential, config);
    grovekit::CommitOptions add;
    add.own_proposals.push_back(grovekit::AddProposal{std::move(*package)});
    auto psks = grovekit::load_commit_psks(*group, storage, add);
    auto commit = grovekit::build_commit(*group, add, std::move(*psks), identity->signer);
    auto staged = grovekit::stage_commit(*group, storage, std::move(*commit));
    if (!staged || !staged->welcome) std::abort();
    auto bytes = grovekit::encode_mls_message(grovekit::MlsMessage{staged->version, *staged->welcome});
    out.emplace_back(conversation, crypto::Bytes(bytes->begin(), bytes->end()));
  }
  return out;
}

void BM_IntakeOfTwentyWelcomes(benchmark::State& state) {
  Device member("u2");
  Device device("u1");
  const auto welcomes = welcomes_for(member, device, 20);
  for (auto _ : state) {
    auto savepoint = core::db::Savepoint::begin(*device.db, "bench");
    for (const auto& [conversation, bytes] : welcomes) {
      auto joined = engine::mls::apply_welcome(*device.db, bytes, conversation);
      if (!joined) state.SkipWithError(joined.error().display().c_str());
    }
    state.PauseTiming();
    savepoint->rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_IntakeOfTwentyWelcomes)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace key_package_bench
