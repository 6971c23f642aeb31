// MLS library costs per suite: sealing and opening an application message, one epoch
// of the key schedule, tree hashes by group size, and key package creation and checking.
#include <benchmark/benchmark.h>

#include "grovekit/key_package.hpp"
#include "message_protection.hpp"
#include "grovekit/ratchet_tree.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace grovekit_bench {

using namespace grovekit;

namespace {

// The suites differ in hash length, 32 bytes for SHA-256 and 48 for SHA-384, so most secrets below
// are sized with suite_hash_length instead of a constant.
constexpr Ciphersuite kClassic = Ciphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
constexpr Ciphersuite kHybrid = Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

// Reads the suite back from argument 0, where Suites and SuitesAndSizes put its enum value; a new
// argument list must keep it first.
Ciphersuite suite_arg(const benchmark::State& state) { return static_cast<Ciphersuite>(state.range(0)); }

// Accepts key packages without keeping them and finds no PSK, so the key package benchmarks
// measure no storage work.
class DiscardStorage : public StorageProvider {
 public:
  std::expected<void, StorageError> write_key_package(ByteView, const KeyPackageBundle&) override { return {}; }
  std::expected<std::optional<Secret>, StorageError> read_psk(const PreSharedKeyId&) override {
    // An empty optional inside a successful result means "no such PSK", which is distinct from a
    // StorageError.
    return std::optional<Secret>{};
  }
};

// Fills the secrets from one fixed byte pattern, so two calls with the same suite and context give
// matching secrets that differ only in the own leaf. That is what lets the receiver at leaf 1 open
// what the sender at leaf 0 sealed.
MessageSecrets secrets(Ciphersuite suite, const Bytes& context, LeafNodeIndex own) {
  const Secret s(Bytes(suite_hash_length(suite), 7));
  return MessageSecrets{s.clone(), s.clone(), s.clone(), context, SecretTree(s.clone(), 3, own), std::nullopt};
}

// Framing and signing sit inside the timed loop, so the figure is signature plus encryption of a
// 200-byte message, not encryption alone.
void BM_SealApplicationMessage(benchmark::State& state) {
  const auto suite = suite_arg(state);
  const GroupContext gc{kMls10, suite, {'g'}, 1, {}, {}, {}};
  const Bytes context = encode_group_context(gc).value();
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  auto sender = secrets(suite, context, 0);
  for (auto _ : state) {
    auto content = frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(0),
                                          ApplicationData{Bytes(200, 1)}, gc, signer);
    benchmark::DoNotOptimize(encrypt_private_message(*content, suite, sender, 32));
  }
}

void BM_OpenApplicationMessage(benchmark::State& state) {
  const auto suite = suite_arg(state);
  const GroupContext gc{kMls10, suite, {'g'}, 1, {}, {}, {}};
  // The sender signs with gc and the receiver verifies against these encoded bytes; both must
  // describe the same context or the signature won't match.
  const Bytes context = encode_group_context(gc).value();
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  auto sender = secrets(suite, context, 0);
  auto receiver = secrets(suite, context, 1);
  const SenderRatchetConfiguration config;
  for (auto _ : state) {
    // Each round needs a newly sealed message, because the sender's and receiver's ratchets move
    // on together; making it stays out of the measured time.
    state.PauseTiming();
    auto content = frame_and_sign_content(WireFormat::PrivateMessage, {}, Sender::member(0),
                                          ApplicationData{Bytes(200, 1)}, gc, signer);
    auto sealed = encrypt_private_message(*content, suite, sender, 32).value();
    state.ResumeTiming();
    // The timed part is the whole receiving path: decrypt, verify the signature, then put the
    // ratchet change returned in opened->update into the receiver's secret tree.
    auto opened = open_private_message(sealed, suite, receiver, config);
    benchmark::DoNotOptimize(verify_content_signature(opened->content, ByteView(context), signature_scheme(suite),
                                                      signer.public_key()));
    (void)receiver.secret_tree.apply_ratchet_update(std::move(opened->update), config);
  }
}

// Runs the epochs as a chain: init secret to joiner secret, then the context, then the epoch's
// secrets and a confirmation tag. The group context is encoded once beforehand, so its encoding
// isn't measured.
void BM_KeySchedulePerEpoch(benchmark::State& state) {
  const auto suite = suite_arg(state);
  const Bytes context = encode_group_context({kMls10, suite, {'g'}, 1, Bytes(48, 1), Bytes(48, 2), {}}).value();
  Secret init(Bytes(suite_hash_length(suite), 3));
  for (auto _ : state) {
    auto joiner = derive_joiner_secret(suite, init, Secret(Bytes(suite_hash_length(suite), 4)), context).value();
    // The all-zero secret takes the PSK input's place, as MLS specifies for an epoch without PSKs.
    auto ks = EpochKeySchedule::init(suite, joiner, zero_secret(suite)).value();
    (void)ks.add_context(context);
    auto set = ks.epoch_secrets().value();
    benchmark::DoNotOptimize(confirmation_tag(suite, set.confirmation_key, Bytes(48, 5)));
    // Feeds this epoch's init secret into the next round, so successive rounds derive from
    // different input.
    init = std::move(set.init_secret);
  }
}

void BM_TreeHash(benchmark::State& state) {
  const auto suite = suite_arg(state);
  const auto leaves = static_cast<std::size_t>(state.range(1));
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  const CredentialWithKey cred{Credential::basic({'m'}), signer.public_key()};
  const auto leaf = new_leaf_node(suite, signer, cred, default_capabilities(),
                                  LeafNodeSource::key_package(default_lifetime()), {})
                        .value()
                        .leaf_node;
  ABinaryTree tree;
  tree.leaf_nodes.assign(leaves, leaf);
  // A tree of n leaves has n - 1 parents, for example 99 for 100 leaves. The count must be at
  // least 1, since 0 would wrap around in the unsigned subtraction.
  tree.parent_nodes.assign(leaves - 1, ParentNode{Bytes(32, 9), Bytes(suite_hash_length(suite), 8), {}});
  if (state.range(2) == 0) {
    // The whole tree from scratch, as a first hash of a loaded group.
    for (auto _ : state) {
      // Without this, hashes kept from the previous round could be reused and the run would no
      // longer measure a full computation.
      tree.hash_cache.clear();
      benchmark::DoNotOptimize(tree_hash(TreeDiff(tree), suite));
    }
  } else {
    // One leaf changed in a diff over a tree whose subtree hashes are kept, as a commit's.
    benchmark::DoNotOptimize(tree_hash(TreeDiff(tree), suite));
    // Moves the change through the tree: with 100 leaves, rounds 0 to 99 touch leaves 0 to 99 and
    // round 100 starts again at leaf 0.
    std::size_t changed = 0;
    for (auto _ : state) {
      // The diff is dropped after each round and never merged, so the base tree stays as it was;
      // building the diff is part of the measured time.
      TreeDiff diff(tree);
      diff.set_leaf(static_cast<LeafNodeIndex>(changed++ % leaves), leaf);
      benchmark::DoNotOptimize(tree_hash(diff, suite));
    }
  }
}

// The signature key pair is made once, outside the loop, so its generation isn't counted.
void BM_KeyPackageCreate(benchmark::State& state) {
  const auto suite = suite_arg(state);
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  const CredentialWithKey cred{Credential::basic({'m'}), signer.public_key()};
  DiscardStorage storage;
  for (auto _ : state) benchmark::DoNotOptimize(build_key_package(suite, signer, cred, {}, storage));
}

// Checks one prebuilt package over and over, so the cost of creating it stays out of the figure.
void BM_KeyPackageValidate(benchmark::State& state) {
  const auto suite = suite_arg(state);
  auto signer = generate_signature_key_pair(signature_scheme(suite)).value();
  const CredentialWithKey cred{Credential::basic({'m'}), signer.public_key()};
  DiscardStorage storage;
  const auto kp = build_key_package(suite, signer, cred, {}, storage).value().key_package;
  for (auto _ : state) benchmark::DoNotOptimize(check_key_package(kp, kMls10));
}

// Supplies only argument 0; a benchmark that reads range(1) or range(2) needs SuitesAndSizes.
void Suites(benchmark::internal::Benchmark* b) {
  b->Arg(static_cast<int>(kClassic))->Arg(static_cast<int>(kHybrid));
}

// Suite, leaves, and (for the tree hash) 0 from scratch or 1 after one changed leaf.
void SuitesAndSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"suite", "leaves", "changed"});
  // Registers 2 suites × 4 sizes × 2 modes = 16 runs, with the values in the order BM_TreeHash
  // reads them.
  for (auto s : {kClassic, kHybrid})
    for (int n : {2, 100, 1000, 10000})
      for (int changed : {0, 1}) b->Args({static_cast<int>(s), n, changed});
}

}  // namespace

BENCHMARK(BM_SealApplicationMessage)->Apply(Suites);
BENCHMARK(BM_OpenApplicationMessage)->Apply(Suites);
BENCHMARK(BM_KeySchedulePerEpoch)->Apply(Suites);
BENCHMARK(BM_TreeHash)->Apply(SuitesAndSizes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyPackageCreate)->Apply(Suites);
BENCHMARK(BM_KeyPackageValidate)->Apply(Suites);

}  // namespace grovekit_bench
