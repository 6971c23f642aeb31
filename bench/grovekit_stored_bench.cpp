// Costs of the stored group state: the ratchet tree in its binary layout and a leaf
// node in its JSON form, by group size.
#include <benchmark/benchmark.h>

#include "stored_nodes.hpp"
#include "stored_tree.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace grovekit_stored_bench {

using namespace grovekit;

namespace {

LeafNode member_leaf(std::uint32_t i) {
  LeafNode leaf;
  leaf.payload.encryption_key = Bytes(1216, static_cast<std::uint8_t>(i));  // ML-KEM-768 + X25519 public key
  leaf.payload.signature_key = Bytes(1312, 2);                                // ML-DSA-44 public key
  leaf.payload.credential = Credential::basic(Bytes(40, 'u'));
  leaf.payload.capabilities = default_capabilities();
  leaf.payload.leaf_node_source = LeafNodeSource::update();
  leaf.signature = Bytes(2420, 3);
  return leaf;
}

StoredTreeSync full_tree(std::uint32_t leaves) {
  StoredTreeSync t;
  for (std::uint32_t i = 0; i < leaves; ++i) t.tree.leaf_nodes.emplace_back(member_leaf(i));
  for (std::uint32_t i = 0; i + 1 < leaves; ++i) t.tree.parent_nodes.emplace_back(ParentNode{Bytes(1216, 4), Bytes(48, 5), {}});
  t.tree_hash = Bytes(48, 6);
  return t;
}

void BM_WriteTreeValue(benchmark::State& state) {
  const StoredTreeSync tree = full_tree(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(write_tree_value(tree));
}
BENCHMARK(BM_WriteTreeValue)->Arg(2)->Arg(64)->Arg(1024);

void BM_ReadTreeValue(benchmark::State& state) {
  const Bytes value = write_tree_value(full_tree(static_cast<std::uint32_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(read_tree_value(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(BM_ReadTreeValue)->Arg(2)->Arg(64)->Arg(1024);

void BM_ReadLeafNodeJson(benchmark::State& state) {
  const std::string text = *write_leaf_node_text(member_leaf(1));
  for (auto _ : state) benchmark::DoNotOptimize(read_leaf_node_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLeafNodeJson);

}  // namespace

}  // namespace grovekit_stored_bench
