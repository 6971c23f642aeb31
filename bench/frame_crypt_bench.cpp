// Sealing and opening media frames with the room's frame cryptor: an 80-byte Opus frame, a
// 20 KB and a 200 KB VP8 key frame, beside AES-256-GCM alone over the same bytes. A seal goes
// into one kept buffer, as the sending transformer does. Goals: an Opus seal within 1.5x its
// open, a 200 KB seal within 1.2x AES-GCM alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "venlox/crypto/aead_in_place.hpp"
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
  venlox::crypto::Bytes sealed;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sender.seal_into(info, frame, sealed));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A receiver opens a frame once, so each iteration opens the next of a batch of distinct
// frames; a new receiver (its frame key built outside the timing) takes each batch again.
void BM_frame_open(benchmark::State& state) {
  auto keys = ring();
  lk::FrameCryptor sender(keys, {});
  sender.set_key_index(3);
  const venlox::crypto::Bytes frame(static_cast<std::size_t>(state.range(0)), 0x21);
  const auto info = info_for(state.range(0));
  const std::size_t batch = state.range(0) <= 80 ? 1024 : 32;
  const auto warm_up = sender.seal(info, frame).value();
  std::vector<venlox::crypto::Bytes> sealed;
  for (std::size_t i = 0; i < batch; ++i) sealed.push_back(sender.seal(info, frame).value());
  auto receiver = std::make_unique<lk::FrameCryptor>(keys, lk::FrameCryptor::StateChanged{});
  (void)receiver->open(info, warm_up);
  std::size_t next = 0;
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      receiver = std::make_unique<lk::FrameCryptor>(keys, lk::FrameCryptor::StateChanged{});
      (void)receiver->open(info, warm_up);
      next = 0;
      state.ResumeTiming();
    }
    auto opened = receiver->open(info, sealed[next++]);
    if (!opened) state.SkipWithError("a frame did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// AES-256-GCM alone over a frame's bytes, the floor a seal is held against.
void BM_frame_aes_gcm(benchmark::State& state) {
  const auto aead = venlox::crypto::AesGcmInPlace::create(venlox::crypto::Bytes(32, 0x5A)).value();
  venlox::crypto::Bytes text(static_cast<std::size_t>(state.range(0)), 0x21);
  const venlox::crypto::Bytes iv(12, 0x01);
  std::array<std::uint8_t, 16> tag{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(aead.seal(iv, {}, text, tag));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_frame_seal)->Arg(80)->Arg(20 * 1024)->Arg(200 * 1024);
BENCHMARK(BM_frame_open)->Arg(80)->Arg(20 * 1024)->Arg(200 * 1024);
BENCHMARK(BM_frame_aes_gcm)->Arg(80)->Arg(20 * 1024)->Arg(200 * 1024);

}  // namespace frame_crypt_bench
