// ML-KEM-768/1024 and X-Wing: key generation, encapsulation, decapsulation, each on the
// portable and on the AVX2 path.
#include <benchmark/benchmark.h>

#include "vector_path_arg.hpp"
#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/xwing.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace mlkem_bench {

using namespace venlox::crypto;
using venlox::bench::OnPath;

namespace {

// Any value other than 768 selects k1024, so a further set registered in BothSets would silently
// be timed as ML-KEM-1024.
MlKemParams params_of(const benchmark::State& state) {
  return state.range(0) == 768 ? MlKemParams::k768 : MlKemParams::k1024;
}

// Argument 0 is the parameter set and argument 1 the path. The path object is a named local, so it
// lives through both the set-up and the loop.
void BM_MlKemKeygen(benchmark::State& state) {
  const OnPath path(state, 1);
  const Bytes seed = random_bytes(kMlKemSeedSize).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_keygen_from_seed(params_of(state), seed));
}

// The message is drawn once and passed in, so every round repeats the same encapsulation and the
// loop draws no random bytes here.
void BM_MlKemEncaps(benchmark::State& state) {
  const OnPath path(state, 1);
  const auto kp = mlkem_keygen(params_of(state)).value();
  const Bytes m = random_bytes(kMlKemMessageSize).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_encaps(params_of(state), kp.ek, m));
}

void BM_MlKemDecaps(benchmark::State& state) {
  const OnPath path(state, 1);
  const auto kp = mlkem_keygen(params_of(state)).value();
  const auto enc = mlkem_encaps(params_of(state), kp.ek).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_decaps(params_of(state), kp.dk, enc.ciphertext));
}

// The ciphertext has to be made for the key of this same seed. The timed call gets the seed
// instead of kp.dk, so set against BM_MlKemDecaps it shows what starting from the seed costs.
void BM_MlKemDecapsFromSeed(benchmark::State& state) {
  const OnPath path(state, 1);
  const Bytes seed = random_bytes(kMlKemSeedSize).value();
  const auto kp = mlkem_keygen_from_seed(params_of(state), seed).value();
  const auto enc = mlkem_encaps(params_of(state), kp.ek).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_decaps_from_seed(params_of(state), seed, enc.ciphertext));
}

// X-Wing has no parameter set to choose, so the path moves to argument 0.
void BM_XWingKeygen(benchmark::State& state) {
  const OnPath path(state, 0);
  const Bytes seed = random_bytes(kXWingPrivateKeySize).value();
  for (auto _ : state) benchmark::DoNotOptimize(xwing_keygen_from_seed(seed));
}

void BM_XWingEncaps(benchmark::State& state) {
  const OnPath path(state, 0);
  const auto kp = xwing_keygen().value();
  const Bytes eseed = random_bytes(kXWingEncapsSeedSize).value();
  for (auto _ : state) benchmark::DoNotOptimize(xwing_encaps(kp.pk, eseed));
}

// An X-Wing private key is itself a seed that decapsulation expands, so the closer ML-KEM
// counterpart is BM_MlKemDecapsFromSeed.
void BM_XWingDecaps(benchmark::State& state) {
  const OnPath path(state, 0);
  const auto kp = xwing_keygen().value();
  const auto enc = xwing_encaps(kp.pk).value();
  for (auto _ : state) benchmark::DoNotOptimize(xwing_decaps(kp.sk, enc.ciphertext));
}

void BothSets(benchmark::internal::Benchmark* b) { venlox::bench::with_paths(b, "set", {768, 1024}); }

// Registers one run for each path that available_vector_paths() reports, with the path's enum
// value as the sole argument.
void Paths(benchmark::internal::Benchmark* b) {
  b->ArgName("avx2");
  for (const auto path : available_vector_paths()) b->Arg(static_cast<int>(path));
}

}  // namespace

BENCHMARK(BM_MlKemKeygen)->Apply(BothSets);
BENCHMARK(BM_MlKemEncaps)->Apply(BothSets);
BENCHMARK(BM_MlKemDecaps)->Apply(BothSets);
BENCHMARK(BM_MlKemDecapsFromSeed)->Apply(BothSets);
// These need Paths: BothSets would put 768 or 1024 in argument 0, where the X-Wing functions look
// for the path.
BENCHMARK(BM_XWingKeygen)->Apply(Paths);
BENCHMARK(BM_XWingEncaps)->Apply(Paths);
BENCHMARK(BM_XWingDecaps)->Apply(Paths);

}  // namespace mlkem_bench
