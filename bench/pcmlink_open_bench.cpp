// How long a stream takes to build and play with its host already made: an output and an input
// on the PulseAudio host, and the same on ALSA's PulseAudio plugin ("vtest_pulse"), both to a
// private sound server. This is on the critical path of joining a voice channel; the goal is
// under 100 ms each.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "alsa_test_config.hpp"
#include "pcmlink/alsa/host.hpp"
#include "pcmlink/device.hpp"
#include "pcmlink/stream.hpp"
#include "pulse_server.hpp"

namespace {

using namespace pcmlink;
using venlox::testing::PulseServer;

// The server, the ALSA configuration naming it, and the two cached hosts with their devices.
struct OpenBenchWorld {
  std::unique_ptr<PulseServer> server;
  std::optional<AudioHost> pulse_host;
  std::optional<AudioHost> alsa_host;
  std::optional<AudioDevice> sink;
  std::optional<AudioDevice> source;
  std::optional<AudioDevice> alsa_pulse;

  static OpenBenchWorld& get() {
    static OpenBenchWorld world = make();
    return world;
  }

  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "pcmlink_open_bench: %s\n", what.c_str());
    std::exit(1);
  }

  static OpenBenchWorld make() {
    OpenBenchWorld world;
    auto started = PulseServer::start("open-bench");
    if (!started) fail(started.error());
    world.server = std::move(*started);
    venlox::testing::AlsaTestConfig::install("open-bench", world.server->socket_path());
    auto variables = world.server->client_environment();
    PulseEnvironment env;
    env.variable = [variables](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    env.account_home = [] { return std::optional<std::string>{}; };
    env.process_id = static_cast<std::uint32_t>(::getpid());
    auto client = pulse_connect(env);
    if (!client) fail(pulse_client_error_text(client.error()));
    world.pulse_host.emplace(AudioHost{*client});
    auto devices = enumerate_devices(*world.pulse_host);
    if (!devices) fail(audio_error_text(devices.error()));
    for (const AudioDevice& device : *devices) {
      if (device_id(device) == PulseServer::kSinkName) world.sink = device;
      if (device_id(device) == PulseServer::kNullSourceName) world.source = device;
    }
    if (!world.sink || !world.source) fail("the private server's devices are not listed");
    auto alsa = alsa_host_new();
    if (!alsa) fail(audio_error_text(alsa.error()));
    world.alsa_host.emplace(std::move(*alsa));
    world.alsa_pulse = AudioDevice{AlsaDevice{"vtest_pulse", std::nullopt, AlsaDirectionHint::Both,
                                              std::get<std::shared_ptr<AlsaHostState>>(world.alsa_host->backend)}};
    return world;
  }
};

const StreamParams kVoiceParams{BufferSizeRequest::fixed(480), 48000, 2};

// Builds and plays one stream per iteration; the release is not timed.
template <bool Capture>
void open_and_play(benchmark::State& state, const AudioDevice& device) {
  for (auto _ : state) {
    std::optional<std::expected<AudioStream, AudioError>> stream;
    if constexpr (Capture) {
      InputDataCallback<float> ignore = [](std::span<const float>, const InputCallbackInfo&) {};
      stream = build_input_stream<float>(device, kVoiceParams, ignore, [](AudioError) {});
    } else {
      OutputDataCallback<float> silence = [](std::span<float>, const OutputCallbackInfo&) {};
      stream = build_output_stream<float>(device, kVoiceParams, silence, [](AudioError) {});
    }
    if (!*stream) {
      state.SkipWithError(audio_error_text(stream->error()).c_str());
      return;
    }
    if (auto played = stream_play(**stream); !played) {
      state.SkipWithError(audio_error_text(played.error()).c_str());
      return;
    }
    state.PauseTiming();
    stream.reset();
    state.ResumeTiming();
  }
}

void BM_PulseOutputOpen(benchmark::State& state) { open_and_play<false>(state, *OpenBenchWorld::get().sink); }
void BM_PulseInputOpen(benchmark::State& state) { open_and_play<true>(state, *OpenBenchWorld::get().source); }
void BM_AlsaPulsePluginOutputOpen(benchmark::State& state) {
  open_and_play<false>(state, *OpenBenchWorld::get().alsa_pulse);
}
void BM_AlsaPulsePluginInputOpen(benchmark::State& state) {
  open_and_play<true>(state, *OpenBenchWorld::get().alsa_pulse);
}

BENCHMARK(BM_PulseOutputOpen)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PulseInputOpen)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_AlsaPulsePluginOutputOpen)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_AlsaPulsePluginInputOpen)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
