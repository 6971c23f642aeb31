// ML-DSA key generation, signing and verification for each parameter set, both
// from the seed / encoded key (what one-off callers pay) and with pre-expanded keys.
// Signing is timed over distinct messages. Each runs on the portable and on the AVX2 path.
#include <benchmark/benchmark.h>

#include "vector_path_arg.hpp"

#include "venlox/crypto/mldsa.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace mldsa_bench {

using namespace venlox::crypto;
using mldsa::ParameterSet;
using venlox::bench::OnPath;

namespace {

ParameterSet set_of(const benchmark::State& state) { return static_cast<ParameterSet>(state.range(0)); }

const Bytes kMessage(64, 0x42);
const Bytes kSeed(32, 0x07);
constexpr std::array<std::uint8_t, 32> kRnd = {1, 2, 3};

void BM_MlDsaKeygen(benchmark::State& state) {
  const OnPath path(state, 1);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::keygen_from_seed(set_of(state), kSeed));
}

// Signing loops a message-dependent number of times, so the signing benchmarks sign a
// different message every round: one fixed message would time one fixed loop count. The
// messages come round in a cycle of kMessageCycle, and each signing benchmark runs a whole
// number of cycles: the portable and the AVX2 path then sign the very same messages, and
// their times compare the same work (with as many rounds as fit in the time, the faster path
// would average over more messages, whose mean loop count differs by some percent).
constexpr std::uint64_t kMessageCycle = 256;
constexpr benchmark::IterationCount kSignRounds = 2 * kMessageCycle;

class DistinctMessages {
 public:
  ByteView next() {
    counter_ = counter_ % kMessageCycle + 1;
    for (std::size_t i = 0; i < sizeof counter_; ++i) message_[i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
    return message_;
  }

 private:
  std::uint64_t counter_ = 0;
  Bytes message_ = kMessage;
};

void BM_MlDsaSignFromSeed(benchmark::State& state) {
  const OnPath path(state, 1);
  DistinctMessages messages;
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::sign(set_of(state), kSeed, messages.next(), {}, kRnd));
}

void BM_MlDsaSignExpanded(benchmark::State& state) {
  const OnPath path(state, 1);
  auto key = mldsa::SigningKey::from_seed(set_of(state), kSeed);
  DistinctMessages messages;
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::sign(*key, messages.next(), {}, kRnd));
}

void BM_MlDsaVerifyEncoded(benchmark::State& state) {
  const OnPath path(state, 1);
  auto pair = mldsa::keygen_from_seed(set_of(state), kSeed);
  auto sig = mldsa::sign(set_of(state), kSeed, kMessage, {}, kRnd);
  for (auto _ : state)
    benchmark::DoNotOptimize(mldsa::verify(set_of(state), pair->public_key, kMessage, {}, *sig));
}

void BM_MlDsaVerifyExpanded(benchmark::State& state) {
  const OnPath path(state, 1);
  auto pair = mldsa::keygen_from_seed(set_of(state), kSeed);
  auto sig = mldsa::sign(set_of(state), kSeed, kMessage, {}, kRnd);
  auto vk = mldsa::VerifyingKey::decode(set_of(state), pair->public_key);
  for (auto _ : state) benchmark::DoNotOptimize(mldsa::verify(*vk, kMessage, {}, *sig));
}

void AllSets(benchmark::internal::Benchmark* b) {
  venlox::bench::with_paths(b, "set",
                            {static_cast<int>(ParameterSet::MlDsa44), static_cast<int>(ParameterSet::MlDsa65),
                             static_cast<int>(ParameterSet::MlDsa87)});
}

}  // namespace

BENCHMARK(BM_MlDsaKeygen)->Apply(AllSets);
BENCHMARK(BM_MlDsaSignFromSeed)->Apply(AllSets)->Iterations(kSignRounds);
BENCHMARK(BM_MlDsaSignExpanded)->Apply(AllSets)->Iterations(kSignRounds);
BENCHMARK(BM_MlDsaVerifyEncoded)->Apply(AllSets);
BENCHMARK(BM_MlDsaVerifyExpanded)->Apply(AllSets);

}  // namespace mldsa_bench
