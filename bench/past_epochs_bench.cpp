// What keeping past epochs costs a group of 1,000 members: each kept epoch holds that
// epoch's message secrets (its secret tree as far as it was derived) and its member list
// (credential, HPKE key and signature key of every leaf), all of it in the group's
// "MessageSecrets" row, which is read at every load of the group and written at every merge
// and every message opened late. Counters: the row's size, the stored bytes and the heap
// bytes each kept epoch adds, and the time to write and read the row with 0, 1 and 8 kept.
#include <malloc.h>

#include <benchmark/benchmark.h>

#include "grovekit/group.hpp"
#include "stored_secrets.hpp"
#include "venlox/crypto/random.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace past_epochs_bench {

using namespace grovekit;

namespace {

constexpr std::uint32_t kMembers = 1000;
constexpr std::uint32_t kTreeWidth = 2 * 1024 - 1;  // nodes of a tree with room for 1,000 leaves
constexpr std::size_t kHpkeKey = 1216;       // ML-KEM-768 + X25519 public key of suite 0x0052
constexpr std::size_t kSignatureKey = 1312;  // ML-DSA-44 public key
constexpr Ciphersuite kSuite = Ciphersuite::MLS_128_MLKEM768X25519_CHACHA20POLY1305_SHA384_MLDSA44;

Secret random_secret(std::size_t n) { return Secret::adopt(*venlox::crypto::random_bytes(n)); }

// One epoch's message secrets as a member holds them when the epoch ends: its own leaf and
// the leaves of the 50 members who wrote in it derived, the rest of the tree as it stood.
MessageSecrets epoch_secrets() {
  SecretTree tree(random_secret(48), kTreeWidth, 7);
  for (LeafNodeIndex sender = 0; sender < kMembers; sender += kMembers / 50) (void)tree.derive_leaf_ratchets(kSuite, sender);
  (void)tree.derive_leaf_ratchets(kSuite, 7);
  return MessageSecrets{random_secret(48), random_secret(48), random_secret(48), Bytes(320, 0x5c), std::move(tree),
                        std::pair<std::int64_t, std::uint32_t>{1'760'000'000, 0}};
}

std::vector<Member> epoch_members() {
  std::vector<Member> out;
  out.reserve(kMembers);
  for (LeafNodeIndex i = 0; i < kMembers; ++i) {
    const std::string identity = "01HZX0000000000000000USER" + std::to_string(i) + ":01HZX00000000000000DEVICE";
    out.push_back(Member{i, Credential::basic(Bytes(identity.begin(), identity.end())), Bytes(kHpkeKey, 0x11),
                         Bytes(kSignatureKey, 0x22)});
  }
  return out;
}

MessageSecretsStore store_keeping(std::size_t kept) {
  MessageSecretsStore store{8, {}, epoch_secrets()};
  for (std::size_t e = 0; e < kept; ++e) store.past_epoch_trees.push_back(EpochTree{e + 1, epoch_secrets(), epoch_members()});
  return store;
}

std::size_t stored_size(std::size_t kept) { return write_message_secrets_store_text(store_keeping(kept))->size(); }

// Heap bytes held by the store as a load leaves it.
std::size_t loaded_heap(std::size_t kept) {
  const auto text = write_message_secrets_store_text(store_keeping(kept));
  const std::string_view view(reinterpret_cast<const char*>(text->view().data()), text->size());
  const std::size_t before = mallinfo2().uordblks;
  auto store = read_message_secrets_store_text(view);
  const std::size_t after = mallinfo2().uordblks;
  benchmark::DoNotOptimize(store);
  return after - before;
}

void report(benchmark::State& state, std::size_t kept) {
  const std::size_t row = stored_size(kept);
  state.counters["row_bytes"] = static_cast<double>(row);
  if (kept == 0) return;
  state.counters["stored_bytes_per_kept_epoch"] = static_cast<double>(row - stored_size(0)) / static_cast<double>(kept);
  state.counters["heap_bytes_per_kept_epoch"] =
      static_cast<double>(loaded_heap(kept) - loaded_heap(0)) / static_cast<double>(kept);
}

void BM_WriteMessageSecretsRow(benchmark::State& state) {
  const auto kept = static_cast<std::size_t>(state.range(0));
  const MessageSecretsStore store = store_keeping(kept);
  for (auto _ : state) benchmark::DoNotOptimize(write_message_secrets_store_text(store));
  report(state, kept);
}
BENCHMARK(BM_WriteMessageSecretsRow)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_ReadMessageSecretsRow(benchmark::State& state) {
  const auto kept = static_cast<std::size_t>(state.range(0));
  const auto text = write_message_secrets_store_text(store_keeping(kept));
  const std::string_view view(reinterpret_cast<const char*>(text->view().data()), text->size());
  for (auto _ : state) benchmark::DoNotOptimize(read_message_secrets_store_text(view));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  report(state, kept);
}
BENCHMARK(BM_ReadMessageSecretsRow)->Arg(0)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace past_epochs_bench
