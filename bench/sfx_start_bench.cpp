// How soon a sound effect is heard: from play_sfx's hand-over to the sound worker to the first
// device block that holds a sample of it, with the sound-effect output already open on a
// private sound server's default sink. This is the delay between a new message and its ping;
// the goal is under 30 ms.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "pulse_server.hpp"
#include "venlox/core/process_context.hpp"
#include "venlox/core/runtime.hpp"
#include "venlox/engine/voice/effects/sound_effects.hpp"

namespace {

using venlox::testing::PulseServer;
namespace voice = venlox::engine::voice;

struct SfxBenchWorld {
  std::unique_ptr<PulseServer> server;
  std::unique_ptr<venlox::core::Runtime> runtime;
  std::unique_ptr<venlox::core::ProcessContext> process;
  std::shared_ptr<voice::SfxMixer> output;

  static SfxBenchWorld& get() {
    static SfxBenchWorld world = make();
    return world;
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "sfx_start_bench: %s\n", what.c_str());
    std::exit(1);
  }

  static SfxBenchWorld make() {
    SfxBenchWorld world;
    auto started = PulseServer::start("sfx-start-bench");
    if (!started) fail(started.error());
    world.server = std::move(*started);
    world.runtime = std::make_unique<venlox::core::Runtime>(1, 1);
    world.process = std::make_unique<venlox::core::ProcessContext>(*world.runtime);
    auto variables = world.server->client_environment();
    auto audio = voice::voice_audio(*world.process);
    audio->environment.variable = [variables](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    audio->environment.account_home = [] { return std::optional<std::string>{}; };
    world.output = voice::sfx_output(voice::sound_effects(*world.process)->output_slot, audio);
    if (!world.output) fail("no sound-effect output on the private server");
    // Untimed: a null sink takes a new stream's first request late (it sleeps in blocks of
    // up to 2 s while idle); one ping played to its end first leaves it at the stream's pace.
    voice::post_play_sfx(*world.process, "ping");
    while (world.output->audible_blocks() == 0 || world.output->source_count() != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return world;
  }
};

void BM_SfxHandOverToFirstSoundingBlock(benchmark::State& state) {
  auto& world = SfxBenchWorld::get();
  for (auto _ : state) {
    const auto before = world.output->audible_blocks();
    const auto start = std::chrono::steady_clock::now();
    voice::post_play_sfx(*world.process, "ping");
    while (world.output->audible_blocks() == before) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Untimed: the ping plays out, so every iteration starts from silence.
    while (world.output->source_count() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
BENCHMARK(BM_SfxHandOverToFirstSoundingBlock)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The part of it that is the program's own work: decoding the ping and bringing it to 48 kHz.
void BM_SfxDecodePingForTheOutput(benchmark::State& state) {
  auto bytes = voice::effect_sound("ping");
  for (auto _ : state) {
    auto decoded = voice::decode_sound_for(*bytes, voice::SoundShape{48000, 2});
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_SfxDecodePingForTheOutput)->Unit(benchmark::kMillisecond);

}  // namespace
