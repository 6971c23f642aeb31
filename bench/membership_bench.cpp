// Costs of membership changes on an open account database, each rolled back after the
// measurement: a new generation created with every other device added by its first commit
// (10 and 100 devices, each key package checked against a certified directory), and one
// device added to a group of 1,000 leaves.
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

#include "venlox/api/codec.hpp"
#include "venlox/api/device_cert.hpp"
#include "venlox/core/account_key.hpp"
#include "bench_account.hpp"
#include "venlox/core/db/local_database.hpp"
#include "venlox/core/db/savepoint.hpp"
#include "venlox/core/state_lock.hpp"
#include "venlox/crypto/mldsa.hpp"
#include "venlox/engine/mls/device_signing.hpp"
#include "venlox/engine/mls/group_creation.hpp"
#include "venlox/engine/mls/group_id.hpp"
#include "venlox/engine/mls/group_loading.hpp"
#include "venlox/engine/mls/mls_kv_storage.hpp"
#include "venlox/engine/mls/welcome_apply.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace membership_bench {

namespace {

namespace fs = std::filesystem;
using namespace venlox;
using namespace venlox::engine::mls;

// Times two membership changes: creating a group together with its first members, and adding one
// device to a large group. Key packages for the other devices are made beforehand against a
// separate scratch database, so their private parts stay out of the measured account. Each
// iteration changes the measured database inside a savepoint and rolls it back with the clock
// paused, so every iteration starts from the same stored state.
constexpr grovekit::Ciphersuite kSuite = grovekit::Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// One account database in a temporary folder.
struct Device : bench::BenchAccount {
  explicit Device(const std::string& name) : BenchAccount("venlox-membership-bench-", name) {}
};

// Other users' devices with key packages, and the directory that certifies them.
struct Others {
  // Gains one entry per device, in step with the sets and the directory below.
  std::vector<ClaimedKeyPackage> packages;
  // Starts with the creator, who belongs to the group but has no package here.
  UserIdSet members{"u0"};
  PairSet registered{{"u0", "d0"}};
  IdentityDirectory directory;
};

// Makes count users with one device each, all certified by a single account key derived from a
// fixed seed. For each device it signs a certificate, builds a key package with the same signature
// key, and records both under the same user and device names, so that package and directory agree.
Others certified_devices(Device& scratch, int count) {
  Others out;
  const crypto::Bytes account_seed(32, 0x33);
  const auto account_key = core::account_id_pub_from_seed(account_seed);
  for (int i = 0; i < count; ++i) {
    const std::string user = "user" + std::to_string(i);
    const std::string device = "dev" + std::to_string(i);
    auto pair = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kSuite));
    const crypto::Bytes key(pair->public_key().begin(), pair->public_key().end());
    const crypto::Bytes ed25519(32, static_cast<std::uint8_t>(i));
    // The signature covers the device name, both public keys, the identity version 1 and the issue
    // time 17. The directory row below must repeat these exact values, or the certificate will not
    // verify.
    auto statement = api::device_cert_v2_bytes(device, ed25519, key, 1, 17);
    // Deterministic signing adds no fresh randomness, so the same statement and seed give the same
    // signature.
    auto signature = crypto::mldsa::sign(crypto::mldsa::ParameterSet::MlDsa44, account_seed, *statement, {},
                                         crypto::mldsa::kDeterministicRnd);
    const std::string identity = user + ":" + device;
    // The credential names its owner as user:device, for example user3:dev3, and carries the same
    // public key that the certificate covers.
    grovekit::CredentialWithKey credential{grovekit::Credential::basic(crypto::Bytes(identity.begin(), identity.end())),
                                           key};
    // Receives the private half of the package, which is why the caller passes a database other
    // than the one it measures.
    MlsKvStorage storage(*scratch.db);
    auto built = grovekit::build_key_package(kSuite, *pair, credential, {}, storage);
    grovekit::Bytes encoded;
    grovekit::Writer writer(encoded);
    grovekit::write_key_package(writer, built->key_package);
    out.packages.push_back({user, device, std::move(encoded)});
    out.members.insert(user);
    out.registered.insert({user, device});
    out.directory.users[user] = core::AddedIdentity{
        .user_id = user,
        .account_id_pub = api::base64_encode(*account_key),
        .devices = {core::DeviceCertRow{.device_id = device,
                                        .device_cert = api::base64_encode(*signature),
                                        .cert_issued_at = "17",
                                        .cert_identity_version = 1,
                                        .mls_signature_pub = api::base64_encode(ed25519),
                                        .mls_signature_pub_pq = api::base64_encode(key),
                                        .revoked_at = std::nullopt}}};
  }
  out.directory.pinned = true;
  return out;
}

void BM_CreateGroupWithMembers(benchmark::State& state) {
  Device creator("u0");
  Device scratch("others");
  const Others others = certified_devices(scratch, static_cast<int>(state.range(0)));
  std::size_t welcomes = 0;
  for (auto _ : state) {
    // Without the rollback to this point, the second iteration would find the conversation's
    // generation 1 already there.
    auto savepoint = core::db::Savepoint::begin(*creator.db, "bench");
    auto created = create_group_with_members(*creator.db, creator.signers, "conv", 1, {"u0", "d0"}, others.packages,
                                             others.members, others.registered, others.directory);
    if (!created || !*created) std::abort();
    welcomes = (*created)->welcomes.size();
    // Undoing the writes is not part of the cost being measured.
    state.PauseTiming();
    savepoint->rollback();
    state.ResumeTiming();
  }
  // Every added device needs its own welcome, so with 100 packages there must be 100. The count
  // comes from the last iteration.
  if (welcomes != others.packages.size()) std::abort();
}
BENCHMARK(BM_CreateGroupWithMembers)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_AddOneDeviceToThousandLeafGroup(benchmark::State& state) {
  Device owner("u0");
  Device scratch("others");
  auto identity = device_signing_identity(*owner.db, owner.signers, "u0", "d0", kSuite);
  if (!identity || !create_mls_group(*owner.db, owner.signers, "big", 0, "u0", "d0")) std::abort();
  auto loaded = load_stored_group(*owner.db, generation_label("big", 0));
  // Throws if loading ended in any other alternative, which stops the benchmark before it measures
  // anything.
  auto group = std::get<grovekit::MlsGroup>(std::move(loaded));
  // 999 other leaves in one commit; their certification plays no part (Unverifiable stays).
  UserIdSet members{"u0", "newcomer"};
  // The newcomer is listed as member and registered device from the start although it has no leaf
  // yet; that difference is what the timed call has to reconcile.
  PairSet registered{{"u0", "d0"}, {"newcomer", "n1"}};
  grovekit::CommitOptions fill;
  MlsKvStorage scratch_storage(*scratch.db);
  // Makes a new signature key pair for each call and returns only the public package; the private
  // parts go to the scratch database.
  auto make_package = [&](const std::string& user, const std::string& device) {
    auto pair = grovekit::generate_signature_key_pair(grovekit::signature_scheme(kSuite));
    const std::string identity_text = user + ":" + device;
    grovekit::CredentialWithKey credential{
        grovekit::Credential::basic(crypto::Bytes(identity_text.begin(), identity_text.end())),
        crypto::Bytes(pair->public_key().begin(), pair->public_key().end())};
    return std::move(grovekit::build_key_package(kSuite, *pair, credential, {}, scratch_storage)->key_package);
  };
  // Numbers 1 to 999 plus the owner's own leaf make 1,000.
  for (int i = 1; i < 1000; ++i) {
    const std::string user = "m" + std::to_string(i);
    fill.own_proposals.push_back(grovekit::AddProposal{make_package(user, "x")});
    // Each filler device must also stand in both sets, because the timed call is given them as the
    // wanted membership and the check after it requires that nobody is removed.
    members.insert(user);
    registered.insert({user, "x"});
  }
  MlsKvStorage storage(*owner.db);
  auto psks = grovekit::load_commit_psks(group, storage, fill);
  auto built = grovekit::build_commit(group, fill, std::move(*psks), identity->signer);
  // Staging must come before merging, and the short circuit keeps that order and stops at the
  // first failure. Both use the owner's storage, so the reload in the loop finds the full group.
  if (!built || !grovekit::stage_commit(group, storage, std::move(*built)) || !grovekit::merge_own_commit(group, storage)) {
    std::abort();
  }
  // Built once and offered again in each iteration, which works because the rollback undoes the
  // previous addition.
  const std::vector<AcceptedKeyPackage> newcomer{{"newcomer", "n1", make_package("newcomer", "n1")}};
  auto signer = load_group_signer(*owner.db, owner.signers, group);
  for (auto _ : state) {
    state.PauseTiming();
    // The rollback restores the database but not a group object in memory, so each iteration loads
    // its own. Reading 1,000 leaves stays outside the timing.
    auto reloaded = load_stored_group(*owner.db, generation_label("big", 0));
    auto fresh = std::get<grovekit::MlsGroup>(std::move(reloaded));
    auto savepoint = core::db::Savepoint::begin(*owner.db, "bench");
    state.ResumeTiming();
    auto staged = stage_reconcile_commit(*owner.db, fresh, **signer, members, newcomer, {"u0", "d0"}, registered, {});
    // Exactly one addition and no removal shows that the timed commit did the intended work and
    // nothing else.
    if (!staged || staged->added.size() != 1 || !staged->removed.empty()) std::abort();
    state.PauseTiming();
    savepoint->rollback();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddOneDeviceToThousandLeafGroup)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace membership_bench
