// Single-shot HPKE seal and open of a 1 KiB message, per KEM; and a 32-byte secret sealed to 64
// recipients (an update path's share at a large group), one seal after another or in one call.
#include <benchmark/benchmark.h>

#include <vector>

#include "venlox/crypto/hpke.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace hpke_bench {

namespace vc = venlox::crypto;

namespace {

// Only P-384 takes HKDF-SHA384; the other KEMs, post-quantum ones included, take HKDF-SHA256. The
// AEAD is the same for all, so it adds no difference between their times.
vc::HpkeSuite suite_for(vc::HpkeKemId kem) {
  const auto kdf = kem == vc::HpkeKemId::DhKemP384 ? vc::HpkeKdfId::HkdfSha384 : vc::HpkeKdfId::HkdfSha256;
  return {kem, kdf, vc::HpkeAeadId::Aes128Gcm};
}

// The key pair is made before the loop, so an iteration times only the seal: encapsulation, key
// schedule and encryption of the 1,024 bytes.
void seal(benchmark::State& state, vc::HpkeKemId kem) {
  const auto suite = suite_for(kem);
  const auto receiver = vc::hpke_generate_key_pair(kem).value();
  const vc::Bytes msg(1024, 7);
  for (auto _ : state) benchmark::DoNotOptimize(vc::hpke_seal(suite, receiver.public_key, {}, {}, msg));
}

// One sealed message serves every iteration, because a single-shot open keeps no state between
// calls. The suite and the two empty inputs must match those of the seal, or authentication fails.
void open(benchmark::State& state, vc::HpkeKemId kem) {
  const auto suite = suite_for(kem);
  const auto receiver = vc::hpke_generate_key_pair(kem).value();
  const auto sealed = vc::hpke_seal(suite, receiver.public_key, {}, {}, vc::Bytes(1024, 7)).value();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        vc::hpke_open(suite, sealed.kem_output, receiver.private_key, {}, {}, sealed.ciphertext));
}

void seal_to_many(benchmark::State& state, vc::HpkeKemId kem, bool together) {
  // Hashed once, outside the timing, and used by both branches, so they differ only in how the 64
  // seals are made.
  const auto info = vc::hpke_info_hash(suite_for(kem), vc::Bytes(64, 3)).value();
  const vc::Bytes secret(32, 9);
  std::vector<vc::HpkeKeyPair> recipients;
  std::vector<vc::HpkeSealItem> items;
  for (int i = 0; i < 64; ++i) recipients.push_back(vc::hpke_generate_key_pair(kem).value());
  for (const auto& r : recipients) items.push_back({r.public_key, {}, secret});
  for (auto _ : state) {
    if (together) {
      benchmark::DoNotOptimize(vc::hpke_seal_each(info, items));
    } else {
      for (const auto& item : items) benchmark::DoNotOptimize(vc::hpke_seal(info, item.public_key, {}, item.plaintext));
    }
  }
  // Counts recipients, not passes: 1,000 iterations report 64,000 items, while the time per
  // iteration still covers all 64 seals.
  state.SetItemsProcessed(state.iterations() * static_cast<long>(items.size()));
}

}  // namespace

// The second argument only labels the run, as in "seal/x25519"; what follows it is passed to the
// function.
BENCHMARK_CAPTURE(seal, x25519, vc::HpkeKemId::DhKemX25519);
BENCHMARK_CAPTURE(open, x25519, vc::HpkeKemId::DhKemX25519);
BENCHMARK_CAPTURE(seal, p256, vc::HpkeKemId::DhKemP256);
BENCHMARK_CAPTURE(open, p256, vc::HpkeKemId::DhKemP256);
BENCHMARK_CAPTURE(seal, p384, vc::HpkeKemId::DhKemP384);
BENCHMARK_CAPTURE(open, p384, vc::HpkeKemId::DhKemP384);
BENCHMARK_CAPTURE(seal, mlkem768, vc::HpkeKemId::MlKem768);
BENCHMARK_CAPTURE(open, mlkem768, vc::HpkeKemId::MlKem768);
BENCHMARK_CAPTURE(seal, mlkem1024, vc::HpkeKemId::MlKem1024);
BENCHMARK_CAPTURE(open, mlkem1024, vc::HpkeKemId::MlKem1024);
BENCHMARK_CAPTURE(seal, xwing, vc::HpkeKemId::XWing);
BENCHMARK_CAPTURE(open, xwing, vc::HpkeKemId::XWing);
// The last argument picks the branch: false seals in a loop, true in one call. Compare runs of the
// same KEM.
BENCHMARK_CAPTURE(seal_to_many, x25519_one_at_a_time, vc::HpkeKemId::DhKemX25519, false);
BENCHMARK_CAPTURE(seal_to_many, x25519_together, vc::HpkeKemId::DhKemX25519, true);
BENCHMARK_CAPTURE(seal_to_many, xwing_one_at_a_time, vc::HpkeKemId::XWing, false);
BENCHMARK_CAPTURE(seal_to_many, xwing_together, vc::HpkeKemId::XWing, true);

}  // namespace hpke_bench
