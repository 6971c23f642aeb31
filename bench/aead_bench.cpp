// AEAD seal/open throughput on a small message and a large one.
#include <benchmark/benchmark.h>

#include "venlox/crypto/aead.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace aead_bench {

namespace vc = venlox::crypto;

namespace {

void seal(benchmark::State& state, vc::AeadAlg alg) {
  const vc::Bytes key(vc::aead_key_length(alg), 1), nonce(vc::kAeadNonceLength, 2), msg(state.range(0), 3);
  for (auto _ : state) benchmark::DoNotOptimize(vc::aead_seal(alg, key, nonce, {}, msg));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void open(benchmark::State& state, vc::AeadAlg alg) {
  const vc::Bytes key(vc::aead_key_length(alg), 1), nonce(vc::kAeadNonceLength, 2), msg(state.range(0), 3);
  const auto sealed = vc::aead_seal(alg, key, nonce, {}, msg).value();
  for (auto _ : state) benchmark::DoNotOptimize(vc::aead_open(alg, key, nonce, {}, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK_CAPTURE(seal, aes128gcm, vc::AeadAlg::Aes128Gcm)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(open, aes128gcm, vc::AeadAlg::Aes128Gcm)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(seal, aes256gcm, vc::AeadAlg::Aes256Gcm)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(open, aes256gcm, vc::AeadAlg::Aes256Gcm)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(seal, chacha20poly1305, vc::AeadAlg::ChaCha20Poly1305)->Arg(1 << 10)->Arg(1 << 20);
BENCHMARK_CAPTURE(open, chacha20poly1305, vc::AeadAlg::ChaCha20Poly1305)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace aead_bench
