// The classical primitives on the MLS hot paths: X25519 agreement and public keys (one at a
// time, and many at once as a sender sealing to many recipients makes them),
// Ed25519 signing and verification, and one-shot HMAC.
#include <benchmark/benchmark.h>

#include <vector>

#include "venlox/crypto/ed25519.hpp"
#include "venlox/crypto/hmac.hpp"
#include "venlox/crypto/x25519.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace classical_bench {

namespace vc = venlox::crypto;

namespace {

const vc::Bytes kMessage(100, 0x42);

void BM_X25519Agreement(benchmark::State& state) {
  const auto own = vc::x25519_generate().value(), peer = vc::x25519_generate().value();
  for (auto _ : state) benchmark::DoNotOptimize(vc::x25519(own.private_key, peer.public_key));
}

void BM_X25519PublicKey(benchmark::State& state) {
  const auto own = vc::x25519_generate().value();
  for (auto _ : state) benchmark::DoNotOptimize(vc::x25519_public_key(own.private_key));
}

// Arg: how many in one call; the time per item is the time over items_per_second's rate.
void BM_X25519AgreementEach(benchmark::State& state) {
  std::vector<vc::X25519KeyPair> own, peer;
  std::vector<vc::ByteView> own_keys, peer_keys;
  for (long i = 0; i < state.range(0); ++i) {
    own.push_back(vc::x25519_generate().value());
    peer.push_back(vc::x25519_generate().value());
  }
  for (long i = 0; i < state.range(0); ++i) {
    own_keys.push_back(own[i].private_key);
    peer_keys.push_back(peer[i].public_key);
  }
  for (auto _ : state) benchmark::DoNotOptimize(vc::x25519_each(own_keys, peer_keys));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_X25519PublicKeysEach(benchmark::State& state) {
  std::vector<vc::X25519KeyPair> own;
  std::vector<vc::ByteView> keys;
  for (long i = 0; i < state.range(0); ++i) own.push_back(vc::x25519_generate().value());
  for (const auto& pair : own) keys.push_back(pair.private_key);
  for (auto _ : state) benchmark::DoNotOptimize(vc::x25519_public_keys(keys));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Ed25519SignFromSeed(benchmark::State& state) {
  const auto pair = vc::ed25519_generate().value();
  for (auto _ : state) benchmark::DoNotOptimize(vc::ed25519_sign(pair.seed, kMessage));
}

void BM_Ed25519SignKeptKey(benchmark::State& state) {
  const auto pair = vc::ed25519_generate().value();
  const auto key = vc::Ed25519SigningKey::from_seed(pair.seed).value();
  for (auto _ : state) benchmark::DoNotOptimize(key.sign(kMessage));
}

void BM_Ed25519Verify(benchmark::State& state) {
  const auto pair = vc::ed25519_generate().value();
  const auto sig = vc::ed25519_sign(pair.seed, kMessage).value();
  for (auto _ : state) benchmark::DoNotOptimize(vc::ed25519_verify(pair.public_key, kMessage, sig));
}

void BM_HmacSha256(benchmark::State& state) {
  const vc::Bytes key(32, 7), message(static_cast<std::size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(vc::hmac(vc::HashAlg::Sha256, key, message));
}

}  // namespace

BENCHMARK(BM_X25519Agreement);
BENCHMARK(BM_X25519PublicKey);
BENCHMARK(BM_X25519AgreementEach)->Arg(8)->Arg(64);
BENCHMARK(BM_X25519PublicKeysEach)->Arg(8)->Arg(64);
BENCHMARK(BM_Ed25519SignFromSeed);
BENCHMARK(BM_Ed25519SignKeptKey);
BENCHMARK(BM_Ed25519Verify);
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(1024);

}  // namespace classical_bench
