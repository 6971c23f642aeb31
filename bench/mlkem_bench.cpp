// ML-KEM-768/1024 and X-Wing: key generation, encapsulation, decapsulation.
#include <benchmark/benchmark.h>

#include "venlox/crypto/mlkem.hpp"
#include "venlox/crypto/random.hpp"
#include "venlox/crypto/xwing.hpp"

using namespace venlox::crypto;

namespace {

void BM_MlKemKeygen(benchmark::State& state, MlKemParams params) {
  const Bytes seed = random_bytes(kMlKemSeedSize).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_keygen_from_seed(params, seed));
}

void BM_MlKemEncaps(benchmark::State& state, MlKemParams params) {
  const auto kp = mlkem_keygen(params).value();
  const Bytes m = random_bytes(kMlKemMessageSize).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_encaps(params, kp.ek, m));
}

void BM_MlKemDecaps(benchmark::State& state, MlKemParams params) {
  const auto kp = mlkem_keygen(params).value();
  const auto enc = mlkem_encaps(params, kp.ek).value();
  for (auto _ : state) benchmark::DoNotOptimize(mlkem_decaps(params, kp.dk, enc.ciphertext));
}

void BM_XWingKeygen(benchmark::State& state) {
  const Bytes seed = random_bytes(kXWingPrivateKeySize).value();
  for (auto _ : state) benchmark::DoNotOptimize(xwing_keygen_from_seed(seed));
}

void BM_XWingEncaps(benchmark::State& state) {
  const auto kp = xwing_keygen().value();
  const Bytes eseed = random_bytes(kXWingEncapsSeedSize).value();
  for (auto _ : state) benchmark::DoNotOptimize(xwing_encaps(kp.pk, eseed));
}

void BM_XWingDecaps(benchmark::State& state) {
  const auto kp = xwing_keygen().value();
  const auto enc = xwing_encaps(kp.pk).value();
  for (auto _ : state) benchmark::DoNotOptimize(xwing_decaps(kp.sk, enc.ciphertext));
}

}  // namespace

BENCHMARK_CAPTURE(BM_MlKemKeygen, 768, MlKemParams::k768);
BENCHMARK_CAPTURE(BM_MlKemKeygen, 1024, MlKemParams::k1024);
BENCHMARK_CAPTURE(BM_MlKemEncaps, 768, MlKemParams::k768);
BENCHMARK_CAPTURE(BM_MlKemEncaps, 1024, MlKemParams::k1024);
BENCHMARK_CAPTURE(BM_MlKemDecaps, 768, MlKemParams::k768);
BENCHMARK_CAPTURE(BM_MlKemDecaps, 1024, MlKemParams::k1024);
BENCHMARK(BM_XWingKeygen);
BENCHMARK(BM_XWingEncaps);
BENCHMARK(BM_XWingDecaps);
