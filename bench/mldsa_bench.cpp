// ML-DSA key generation, signing and verification for each parameter set, both
// from the seed / encoded key (what one-off callers pay) and with pre-expanded keys.
#include <benchmark/benchmark.h>

#include "venlox/crypto/mldsa.hpp"

using namespace venlox::crypto;
using mldsa::ParameterSet;

namespace {

ParameterSet set_of(const benchmark::State& state) { return static_cast<ParameterSet>(state.range(0)); }

const Bytes kMessage(64, 0x42);
const Bytes kSeed(32, 0x07);
constexpr std::array<std::uint8_t, 32> kRnd = {1, 2, 3};

void BM_MlDsaKeygen(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::keygen_from_seed(set_of(state), kSeed));
}

void BM_MlDsaSignFromSeed(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::sign(set_of(state), kSeed, kMessage, {}, kRnd));
}

void BM_MlDsaSignExpanded(benchmark::State& state) {
  auto key = mldsa::SigningKey::from_seed(set_of(state), kSeed);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::sign(*key, kMessage, {}, kRnd));
}

void BM_MlDsaVerifyEncoded(benchmark::State& state) {
  auto pair = mldsa::keygen_from_seed(set_of(state), kSeed);
  auto sig = mldsa::sign(set_of(state), kSeed, kMessage, {}, kRnd);
  for (auto _ : state)
    benchmark::DoNotOptimize(mldsa::verify(set_of(state), pair->public_key, kMessage, {}, *sig));
}

void BM_MlDsaVerifyExpanded(benchmark::State& state) {
  auto pair = mldsa::keygen_from_seed(set_of(state), kSeed);
  auto sig = mldsa::sign(set_of(state), kSeed, kMessage, {}, kRnd);
  auto vk = mldsa::VerifyingKey::decode(set_of(state), pair->public_key);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::verify(*vk, kMessage, {}, *sig));
}

void AllSets(benchmark::internal::Benchmark* b) {
  b->ArgName("set");
  for (auto set : {ParameterSet::MlDsa44, ParameterSet::MlDsa65, ParameterSet::MlDsa87})
    b->Arg(static_cast<int>(set));
}

}  // namespace

BENCHMARK(BM_MlDsaKeygen)->Apply(AllSets);
BENCHMARK(BM_MlDsaSignFromSeed)->Apply(AllSets);
BENCHMARK(BM_MlDsaSignExpanded)->Apply(AllSets);
BENCHMARK(BM_MlDsaVerifyEncoded)->Apply(AllSets);
BENCHMARK(BM_MlDsaVerifyExpanded)->Apply(AllSets);
