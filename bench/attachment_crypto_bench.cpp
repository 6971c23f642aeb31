// Sealing and opening a 104 MiB attachment object in memory (the largest a message carries),
// in place, chunk by chunk: the goal is at least 1 GiB/s each way. The digests a writer and
// a reader also compute are measured apart, as they run on the same bytes.
#include <benchmark/benchmark.h>

#include "venlox/crypto/hash.hpp"
#include "venlox/engine/attachments/object_format.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace attachment_crypto_bench {

namespace att = venlox::engine::attachments;
namespace vc = venlox::crypto;

namespace {

constexpr std::size_t kObjectPlaintext = std::size_t{104} << 20;

const vc::Bytes& plaintext() {
  static const vc::Bytes bytes(kObjectPlaintext, 0x5c);
  return bytes;
}

att::FileKeyMaterial material() { return *att::derive_shared_file_key(vc::Bytes(32, 7)); }

void seal_104_mib(benchmark::State& state) {
  const auto key = material();
  for (auto _ : state) benchmark::DoNotOptimize(att::seal_attachment(plaintext(), key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectPlaintext));
}

void open_104_mib(benchmark::State& state) {
  const auto key = material();
  const vc::Bytes sealed = *att::seal_attachment(plaintext(), key);
  for (auto _ : state) {
    state.PauseTiming();
    vc::Bytes object = sealed;  // the reader takes its buffer over
    state.ResumeTiming();
    benchmark::DoNotOptimize(att::open_attachment(std::move(object), key));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectPlaintext));
}

void sha256_104_mib(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vc::hash(vc::HashAlg::Sha256, plaintext()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectPlaintext));
}

}  // namespace

BENCHMARK(seal_104_mib)->Unit(benchmark::kMillisecond);
BENCHMARK(open_104_mib)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_104_mib)->Unit(benchmark::kMillisecond);

}  // namespace attachment_crypto_bench
