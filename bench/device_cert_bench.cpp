// Device certificates: signing one as a publication does (the account key grown from its
// seed, the statement built, a hedged ML-DSA-44 signature), verifying one as a member
// checking a leaf does (the account key decoded, the statement rebuilt, the signature
// checked), and the statement alone.
#include <benchmark/benchmark.h>

#include "venlox/api/device_cert.hpp"
#include "venlox/core/account_key.hpp"
#include "venlox/crypto/mldsa_sign.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace device_cert_bench {

namespace {

using namespace venlox;

const crypto::Bytes kSeed(32, 0x07);
const crypto::Bytes kEd25519(32, 0xed);
const crypto::Bytes kMlDsa(1312, 0x44);
constexpr std::string_view kDevice = "01J0DEVICE0000000000000000";
constexpr std::uint32_t kVersion = 3;
constexpr std::uint64_t kIssuedAt = 1'700'000'000;

crypto::Bytes sign_once() {
  auto key = core::account_id_key_from_seed(kSeed);
  auto statement = api::device_cert_v2_bytes(kDevice, kEd25519, kMlDsa, kVersion, kIssuedAt);
  return crypto::mldsa_sign(*key, *statement);
}

void BM_DeviceCertStatement(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(api::device_cert_v2_bytes(kDevice, kEd25519, kMlDsa, kVersion, kIssuedAt));
  }
}

void BM_DeviceCertSign(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sign_once());
}

void BM_DeviceCertVerify(benchmark::State& state) {
  const crypto::Bytes account_pub = *core::account_id_pub_from_seed(kSeed);
  const crypto::Bytes signature = sign_once();
  if (!api::device_cert_v2_verify(account_pub, kDevice, kEd25519, kMlDsa, kVersion, kIssuedAt, signature)) {
    state.SkipWithError("the certificate does not verify");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        api::device_cert_v2_verify(account_pub, kDevice, kEd25519, kMlDsa, kVersion, kIssuedAt, signature));
  }
}

}  // namespace

BENCHMARK(BM_DeviceCertStatement);
BENCHMARK(BM_DeviceCertSign);
BENCHMARK(BM_DeviceCertVerify);

}  // namespace device_cert_bench
