// Sealing and opening a 104 MiB attachment object in memory (the largest a message carries),
// in place, chunk by chunk: the goal is at least 1 GiB/s each way. The digests a writer and
// a reader also compute are measured apart, as they run on the same bytes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>

#include "venlox/crypto/aead_in_place.hpp"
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

// The sender's form: one buffer kept from the last object of the size, sealed into out of
// place; against the floor below, the same cipher in place over the same bytes.
void seal_104_mib(benchmark::State& state) {
  const auto key = material();
  vc::Bytes object;
  for (auto _ : state) {
    auto sealed = att::seal_attachment_into(plaintext(), key, object);
    benchmark::DoNotOptimize(sealed);
    benchmark::DoNotOptimize(object.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectPlaintext));
}

// A fresh object each time: the page faults of a new 104 MiB buffer come on top.
void seal_104_mib_fresh(benchmark::State& state) {
  const auto key = material();
  for (auto _ : state) benchmark::DoNotOptimize(att::seal_attachment(plaintext(), key));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectPlaintext));
}

// The floor: AES-256-GCM in place over 104 MiB in 4 MiB chunks, the buffer faulted in once.
void aes_gcm_in_place_104_mib(benchmark::State& state) {
  const auto key = material();
  auto cipher = *vc::AesGcmInPlace::create(key.key);
  vc::Bytes buffer = plaintext();
  std::array<std::uint8_t, att::kChunkTagBytes> tag{};
  std::uint32_t index = 0;
  for (auto _ : state) {
    for (std::size_t at = 0; at < buffer.size(); at += att::kChunkPlainBytes) {
      const std::size_t length = std::min(att::kChunkPlainBytes, buffer.size() - at);
      const auto nonce = att::chunk_nonce(key.base_nonce, index++);
      auto sealed = cipher.seal(nonce, {}, std::span(buffer).subspan(at, length), tag);
      benchmark::DoNotOptimize(sealed);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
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
BENCHMARK(seal_104_mib_fresh)->Unit(benchmark::kMillisecond);
BENCHMARK(aes_gcm_in_place_104_mib)->Unit(benchmark::kMillisecond);
BENCHMARK(open_104_mib)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_104_mib)->Unit(benchmark::kMillisecond);

}  // namespace attachment_crypto_bench
