// The speaker mixer's cost per 10 ms of output: eight remote voices kept primed, mixed at
// 48 kHz, limited, handed to a call's echo canceller (AEC3) as its far end, resampled to a
// 44.1 kHz stereo device and spread over both channels: what the speaker's feeder thread does
// for each block it puts in the ring. BM_SpeakerFill/<far end>/<I16>: /1/0 is the call's case
// (goal: under 0.5 ms a block, 5 % of one core); /0/0 leaves out the far end, /1/1 the block
// the callback then converts to 16-bit device samples. BM_SpeakerCallback/<I16> is the sound
// server's data callback alone: one 10 ms device block taken out of the ring (goal: a few
// microseconds, no allocation, no lock). Each reports the thread CPU time per block and the
// heap allocations per block once running (goal: none). A program of its own: it counts every
// allocation the process makes.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <numbers>
#include <vector>

#include "venlox/engine/voice/capture/audio_processor.hpp"
#include "venlox/engine/voice/playback/call_speaker.hpp"
#include "venlox/engine/voice/playback/mixer_shared.hpp"
#include "venlox/engine/voice/playback/playback_mixer.hpp"
#include "venlox/engine/voice/playback/voice_playback.hpp"

#include "allocation_count.hpp"

namespace {

using namespace venlox::engine::voice;

constexpr std::uint32_t kDeviceRate = 44100;
constexpr std::size_t kDeviceChannels = 2;
constexpr std::size_t kVoices = 8;

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Eight voices of speech-like level (different tones), each kept between 20 and 40 ms ahead.
struct Voices {
  explicit Voices(MixerShared& mixer) {
    for (std::size_t v = 0; v < kVoices; ++v) {
      feeds.push_back(add_mixer_source(mixer, "track-" + std::to_string(v), "user-" + std::to_string(v), 1.0f));
      std::vector<float> tone(480);
      for (std::size_t i = 0; i < tone.size(); ++i) {
        tone[i] = static_cast<float>(0.1 * std::sin(2.0 * std::numbers::pi * (200.0 + 50.0 * v) * i / 48000.0));
      }
      tones.push_back(std::move(tone));
    }
  }
  // One 10 ms block into every voice; not counted as the mixer's time.
  void feed() {
    for (std::size_t v = 0; v < kVoices; ++v) feeds[v].ring.push(tones[v]);
  }
  std::vector<MixerSourceFeed> feeds;
  std::vector<std::vector<float>> tones;
};

std::shared_ptr<AudioProcessor> call_processor() {
  ApmProcessingConfig config;
  config.echo_canceller.enabled = true;
  config.noise_suppression.enabled = true;
  config.high_pass_filter.enabled = true;
  auto processor = new_audio_processor(config);
  if (!processor) {
    std::fprintf(stderr, "voice_mix_bench: %s\n", processor.error().c_str());
    std::exit(1);
  }
  return *processor;
}

void BM_SpeakerFill(benchmark::State& state) {
  const bool far_end = state.range(0) != 0;
  const bool as_i16 = state.range(1) != 0;
  VoicePlayback playback;
  if (far_end) set_mixer_apm(*playback.mixer, call_processor());
  Voices voices(*playback.mixer);
  auto output = std::make_shared<SpeakerOutput>(
      SpeakerShape{as_i16 ? pcmlink::SampleFormat::I16 : pcmlink::SampleFormat::F32, kDeviceRate,
                   static_cast<std::uint16_t>(kDeviceChannels)},
      playback.mixer);
  // One device block of 10 ms, as a PulseAudio stream asks at this rate.
  std::vector<float> f32(kDeviceRate / 100 * kDeviceChannels);
  std::vector<std::int16_t> i16(f32.size());
  auto fill = [&] {
    if (as_i16) fill_speaker_block(*output, std::span<std::int16_t>(i16));
    else fill_speaker_block(*output, std::span<float>(f32));
  };
  const std::size_t step = output->feed_block.size();
  // Prime every voice and let the resync and the first blocks settle.
  for (int i = 0; i < 3; ++i) voices.feed();
  for (int i = 0; i < 50; ++i) {
    voices.feed();
    feed_speaker_ring(*output, step);
    fill();
  }
  std::uint64_t blocks = 0;
  std::size_t queue_most = 0;
  const std::uint64_t allocations_before = bench_allocations::count.load();
  for (auto _ : state) {
    state.PauseTiming();
    voices.feed();
    state.ResumeTiming();
    const double start = thread_cpu_seconds();
    feed_speaker_ring(*output, step);
    state.SetIterationTime(thread_cpu_seconds() - start);
    fill();
    benchmark::DoNotOptimize(f32.data());
    benchmark::DoNotOptimize(i16.data());
    queue_most = std::max(queue_most, output->mixer.output_queue.size());
    ++blocks;
  }
  // The pushes and the callback allocate nothing either, so every allocation here is the mix's.
  state.counters["allocs_per_block"] =
      static_cast<double>(bench_allocations::count.load() - allocations_before) / static_cast<double>(blocks ? blocks : 1);
  // Device-rate samples left queued after a fill, at most; one block is 441.
  state.counters["queue_most"] = static_cast<double>(queue_most);
  std::uint32_t underruns = 0, dropped = 0;
  for (const auto& source : playback.mixer->sources) {
    underruns += source.underruns;
    dropped += source.dropped_blocks;
  }
  state.counters["underruns"] = underruns;
  state.counters["dropped_blocks"] = dropped;
}

void BM_SpeakerCallback(benchmark::State& state) {
  const bool as_i16 = state.range(0) != 0;
  VoicePlayback playback;
  Voices voices(*playback.mixer);
  auto output = std::make_shared<SpeakerOutput>(
      SpeakerShape{as_i16 ? pcmlink::SampleFormat::I16 : pcmlink::SampleFormat::F32, kDeviceRate,
                   static_cast<std::uint16_t>(kDeviceChannels)},
      playback.mixer);
  std::vector<float> f32(output->feed_block.size());
  std::vector<std::int16_t> i16(f32.size());
  std::uint64_t blocks = 0;
  const std::uint64_t allocations_before = bench_allocations::count.load();
  for (auto _ : state) {
    state.PauseTiming();
    voices.feed();
    feed_speaker_ring(*output, f32.size());
    state.ResumeTiming();
    const double start = thread_cpu_seconds();
    if (as_i16) fill_speaker_block(*output, std::span<std::int16_t>(i16));
    else fill_speaker_block(*output, std::span<float>(f32));
    state.SetIterationTime(thread_cpu_seconds() - start);
    benchmark::DoNotOptimize(f32.data());
    benchmark::DoNotOptimize(i16.data());
    ++blocks;
  }
  state.counters["allocs_per_block"] =
      static_cast<double>(bench_allocations::count.load() - allocations_before) / static_cast<double>(blocks ? blocks : 1);
  state.counters["silent_samples"] = static_cast<double>(output->silent_samples.load());
}

BENCHMARK(BM_SpeakerCallback)->ArgNames({"i16"})->Args({0})->Args({1})->UseManualTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_SpeakerFill)
    ->ArgNames({"far_end", "i16"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
