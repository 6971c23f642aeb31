// Sealing and opening media frames with the room's frame cryptor: an 80-byte Opus frame, a
// 20 KB and a 200 KB VP8 key frame. Goals: 1 GB/s or more on the large frames, under 3 µs
// per Opus frame.
#include <benchmark/benchmark.h>

#include "venlox/livekit/frame_crypt.hpp"

namespace frame_crypt_bench {

namespace lk = venlox::livekit;

namespace {

lk::FrameInfo info_for(std::int64_t size) {
  return size <= 80 ? lk::FrameInfo{lk::FrameCodec::opus, false} : lk::FrameInfo{lk::FrameCodec::vp8, true};
}

std::shared_ptr<lk::KeyProvider> ring() {
  auto keys = lk::KeyProvider::create({}).value();
  (void)keys->set_shared_key(3, venlox::crypto::Bytes(32, 0x5A));
  return keys;
}

void BM_frame_seal(benchmark::State& state) {
  auto keys = ring();
  lk::FrameCryptor sender(keys, {});
  sender.set_key_index(3);
  const venlox::crypto::Bytes frame(static_cast<std::size_t>(state.range(0)), 0x21);
  const auto info = info_for(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(sender.seal(info, frame));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_frame_open(benchmark::State& state) {
  auto keys = ring();
  lk::FrameCryptor sender(keys, {});
  sender.set_key_index(3);
  lk::FrameCryptor receiver(keys, {});
  const venlox::crypto::Bytes frame(static_cast<std::size_t>(state.range(0)), 0x21);
  const auto info = info_for(state.range(0));
  const auto sealed = sender.seal(info, frame).value();
  for (auto _ : state) benchmark::DoNotOptimize(receiver.open(info, sealed));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_frame_seal)->Arg(80)->Arg(20 * 1024)->Arg(200 * 1024);
BENCHMARK(BM_frame_open)->Arg(80)->Arg(20 * 1024)->Arg(200 * 1024);

}  // namespace frame_crypt_bench
