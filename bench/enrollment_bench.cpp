// The seed handover of a new device: the approving device's hybrid wrap of the identity
// seed, and the new device's unwrap.
#include <benchmark/benchmark.h>

#include "venlox/engine/enrollment/enrollment_crypto.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace enrollment_bench {

namespace {

using namespace venlox;
using namespace venlox::engine::enrollment;

struct Handover {
  RequesterKeys keys = generate_requester_keys().value();
  std::string request_id = new_enrollment_request_id(keys).value();
  PeerKeys peer = check_pq_commitment(request_id, keys.x25519_pub, crypto::ByteView(keys.encaps_key)).value();
  crypto::Bytes seed = crypto::Bytes(32, 0x5A);
};

void BM_WrapV2(benchmark::State& state) {
  Handover h;
  for (auto _ : state) benchmark::DoNotOptimize(wrap_account_key(h.peer, h.request_id, h.seed));
}
BENCHMARK(BM_WrapV2);

void BM_UnwrapV2(benchmark::State& state) {
  Handover h;
  const crypto::Bytes wrapped = wrap_account_key(h.peer, h.request_id, h.seed).value();
  for (auto _ : state) {
    benchmark::DoNotOptimize(unwrap_enrollment_account_key(wrapped, h.keys.secret.view(), h.request_id));
  }
}
BENCHMARK(BM_UnwrapV2);

}  // namespace

}  // namespace enrollment_bench
