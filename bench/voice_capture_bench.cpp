// The microphone processing thread's cost and delay, with the noise suppressor stage off (/0)
// and on (/1).
// BM_MicFrameWork: the thread's CPU time per 10 ms frame of a 44.1 kHz microphone (resampling,
// suppressor, echo cancellation + noise suppression + adaptive gain + high-pass, band meter,
// speaking gate, hand-over to the source), the processor's far end fed with noise as a call's
// mixer does (not counted). Goal: under 1 ms a frame (10 % of one core).
// BM_MicToEncoderDelay: on a private sound server, clicks played into the null sink are taken
// from its monitor by a call microphone's stream at 10 ms blocks; from the intake of the block
// that holds a click's first sample to the source receiving its frame, p50 and p99 (goal: p99
// under 10 ms), and the same counted from the block's capture instant. Its second argument
// switches the audio processor (/x/0: without it, which shows what the processor adds).
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "pcmlink/device.hpp"
#include "pcmlink/pulse/client.hpp"
#include "pcmlink/stream.hpp"
#include "pulse_server.hpp"
#include "venlox/engine/voice/capture/mic_dsp.hpp"
#include "venlox/engine/voice/capture/mic_intake.hpp"
#include "venlox/engine/voice/capture/voice_mic.hpp"

namespace {

using namespace venlox::engine::voice;
using Clock = std::chrono::steady_clock;
using venlox::testing::PulseServer;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "voice_capture_bench: %s\n", what.c_str());
  std::exit(1);
}

// The processor a call runs with the usual settings.
std::shared_ptr<AudioProcessor> call_processor() {
  ApmProcessingConfig config;
  config.high_pass_filter.enabled = true;
  config.echo_canceller.enabled = true;
  config.echo_canceller.enforce_high_pass_filtering = false;
  config.noise_suppression.enabled = true;
  config.noise_suppression.level = ApmProcessingConfig::NoiseSuppression::Level::High;
  config.gain_controller1.enabled = false;
  config.gain_controller2.enabled = true;
  config.gain_controller2.adaptive_digital.enabled = true;
  auto processor = new_audio_processor(config);
  if (!processor) fail(processor.error());
  return *processor;
}

class CountingSink final : public VoiceFrameSink {
 public:
  FramePush push_frame(std::span<const std::int16_t, kCallFrame> frame) override {
    checksum_ += frame[0];
    return FrameSent{};
  }
  std::int64_t checksum_ = 0;
};

double thread_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

void BM_MicFrameWork(benchmark::State& state) {
  const bool suppressor = state.range(0) != 0;
  constexpr std::uint32_t kRate = 44100;
  auto ring = make_sample_ring();
  MicDspConfig config{.ring = ring.consumer};
  config.identity = "bench";
  config.device_rate = kRate;
  config.processor = call_processor();
  config.audio_source = std::make_shared<CountingSink>();
  if (suppressor) config.denoiser->denoiser = new_rnnoise_denoiser();
  MicDspPipeline pipeline(kRate);
  MicDspTotals totals;
  std::mt19937 random(3);
  std::normal_distribution<float> speech_like(0.0f, 3000.0f);
  std::vector<std::int16_t> chunk(kRate / 100);
  std::vector<float> far_end(kCallFrame);
  std::size_t frame = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      const double t = double(frame * chunk.size() + i) / kRate;
      chunk[i] = static_cast<std::int16_t>(std::clamp(speech_like(random) * float(0.5 + 0.5 * std::sin(2 * std::numbers::pi * 3 * t)), -32768.0f, 32767.0f));
    }
    for (auto& s : far_end) s = speech_like(random) / 32768.0f;
    (void)apm_analyze_render(*config.processor, far_end);
    const double start = thread_cpu_seconds();
    process_mic_chunk(pipeline, config, totals, chunk);
    state.SetIterationTime(thread_cpu_seconds() - start);
    ++frame;
  }
  state.counters["frames_lost"] = double(totals.capture_errors.load());
}
BENCHMARK(BM_MicFrameWork)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The private server and its two devices, made once.
struct DelayWorld {
  std::unique_ptr<PulseServer> server;
  std::optional<pcmlink::AudioHost> host;
  std::optional<pcmlink::AudioDevice> sink;
  std::optional<pcmlink::AudioDevice> monitor;

  static DelayWorld& get() {
    static DelayWorld world = make();
    return world;
  }
  static DelayWorld make() {
    DelayWorld world;
    auto started = PulseServer::start("voice-capture-bench");
    if (!started) fail(started.error());
    world.server = std::move(*started);
    auto variables = world.server->client_environment();
    pcmlink::PulseEnvironment env;
    env.variable = [variables](const std::string& name) -> std::optional<std::string> {
      auto it = variables.find(name);
      return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    env.account_home = [] { return std::optional<std::string>{}; };
    env.process_id = static_cast<std::uint32_t>(::getpid());
    auto client = pcmlink::pulse_connect(env);
    if (!client) fail(pcmlink::pulse_client_error_text(client.error()));
    world.host.emplace(pcmlink::AudioHost{*client});
    auto devices = pcmlink::enumerate_devices(*world.host);
    if (!devices) fail(pcmlink::audio_error_text(devices.error()));
// GCC 12 loses track of the short-string buffer when it inlines the string building here, and
// reports copies out of its bounds, overlapping or too long: false reports of that compiler.
#ifndef __clang__
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    for (const auto& device : *devices) {
      if (pcmlink::device_id(device) == PulseServer::kSinkName) world.sink = device;
      if (pcmlink::device_id(device) == std::string(PulseServer::kSinkName) + ".monitor") world.monitor = device;
    }
#ifndef __clang__
#pragma GCC diagnostic pop
#endif
    if (!world.sink || !world.monitor) fail("the private server's sink or its monitor is not listed");
    return world;
  }
};

constexpr float kClickLevel = 0.5f;
// About five a second, a little off the 10 ms grid, so that the clicks fall at every place
// of a chunk in turn: a frame leaves only once its chunk is complete, so the delay depends on
// where in the chunk a click begins.
constexpr std::size_t kClickSpacing = 48000 / 5 + 53;
constexpr std::size_t kClickLength = 96;          // 2 ms

// Onsets seen on either side: a block or frame whose peak passes the level after one that did
// not.
struct Onsets {
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  std::vector<double> capture_lead_ms;  // intake only: how long before its intake the block was captured
  bool loud = false;

  void note(bool loud_now, Clock::time_point now, double lead_ms) {
    std::lock_guard guard(mutex);
    if (loud_now && !loud) {
      at.push_back(now);
      capture_lead_ms.push_back(lead_ms);
    }
    loud = loud_now;
  }
};

class OnsetSink final : public VoiceFrameSink {
 public:
  explicit OnsetSink(std::shared_ptr<Onsets> onsets) : onsets_(std::move(onsets)) {}
  FramePush push_frame(std::span<const std::int16_t, kCallFrame> frame) override {
    const auto now = Clock::now();
    const bool loud = std::any_of(frame.begin(), frame.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
    onsets_->note(loud, now, 0);
    return FrameSent{};
  }

 private:
  std::shared_ptr<Onsets> onsets_;
};

template <typename T>
bool block_is_loud(const pcmlink::InputSampleBlock& block) {
  const T* samples = reinterpret_cast<const T*>(block.data);
  for (std::size_t i = 0; i < block.len; ++i) {
    double v = std::is_floating_point_v<T> ? double(samples[i]) : double(samples[i]) / 32768.0;
    if (std::abs(v) > 0.1) return true;
  }
  return false;
}

double instant_ms(const pcmlink::StreamInstant& instant) { return double(instant.secs) * 1e3 + double(instant.nanos) * 1e-6; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size() - 1) + 0.5))];
}

void BM_MicToEncoderDelay(benchmark::State& state) {
  const bool suppressor = state.range(0) != 0;
  const bool processor = state.range(1) != 0;
  auto& world = DelayWorld::get();
  auto intake = std::make_shared<Onsets>();
  auto received = std::make_shared<Onsets>();

  // The clicks, played into the null sink.
  std::atomic<std::size_t> played{0};
  pcmlink::OutputDataCallback<float> clicks = [&played](std::span<float> out, const pcmlink::OutputCallbackInfo&) {
    for (std::size_t frame = 0; frame + 1 < out.size(); frame += 2) {
      const std::size_t at = played.fetch_add(1, std::memory_order_relaxed) % kClickSpacing;
      out[frame] = out[frame + 1] = at < kClickLength ? kClickLevel : 0.0f;
    }
  };
  auto speaker = pcmlink::build_output_stream<float>(
      *world.sink, pcmlink::StreamParams{pcmlink::BufferSizeRequest::fixed(480), 48000, 2}, clicks,
      [](pcmlink::AudioError) {});
  if (!speaker) return state.SkipWithError(pcmlink::audio_error_text(speaker.error()).c_str());

  // The call microphone on the monitor, its intake watched for the blocks that start a click.
  auto ring = make_sample_ring();
  auto mic_state = std::make_shared<MicCallbackState>(ring.producer);
  CaptureCallbackMaker make_callback = [mic_state, intake](const CaptureShape& shape) {
    auto inner = mic_intake_callback(mic_state, shape.channels, shape.format);
    return pcmlink::RawInputCallback(
        [inner, intake](const pcmlink::InputSampleBlock& block, const pcmlink::InputCallbackInfo& info) {
          const auto now = Clock::now();
          const bool loud = block.format == pcmlink::SampleFormat::F32 ? block_is_loud<float>(block)
                                                                        : block_is_loud<std::int16_t>(block);
          intake->note(loud, now, instant_ms(info.callback) - instant_ms(info.capture));
          inner(block, info);
        });
  };
  auto mic = open_capture_stream(*world.monitor, make_callback, VoiceErrorReporter{"mic", nullptr});
  if (!mic) return state.SkipWithError(mic.error().display().c_str());

  MicDspConfig config{.ring = ring.consumer};
  config.identity = "bench";
  config.device_rate = mic->sample_rate;
  if (processor) config.processor = call_processor();
  config.audio_source = std::make_shared<OnsetSink>(received);
  if (suppressor) config.denoiser->denoiser = new_rnnoise_denoiser();
  auto thread = spawn_mic_dsp_thread(config);
  if (!thread) return state.SkipWithError(thread.error().display().c_str());
  if (auto started = pcmlink::stream_play(*speaker); !started) {
    return state.SkipWithError(pcmlink::audio_error_text(started.error()).c_str());
  }

  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(8));
  { AudioWorkerHandle stop = std::move(*thread); }
  release_stream_task(std::move(speaker.value()));
  release_stream_task(std::move(mic->stream));

  std::vector<double> from_intake, from_capture;
  {
    std::scoped_lock guard(intake->mutex, received->mutex);
    // Each click's frame is the first loud one after its block came in. The first clicks meet
    // an echo canceller and a gain control still settling: skipped.
    std::size_t next = 0;
    for (std::size_t i = 5; i < intake->at.size(); ++i) {
      while (next < received->at.size() && received->at[next] < intake->at[i]) ++next;
      if (next == received->at.size()) break;
      const double ms = std::chrono::duration<double, std::milli>(received->at[next] - intake->at[i]).count();
      if (ms > 100) continue;
      from_intake.push_back(ms);
      from_capture.push_back(ms + intake->capture_lead_ms[i]);
    }
    state.counters["clicks_in"] = double(intake->at.size());
    state.counters["clicks_out"] = double(received->at.size());
  }
  state.counters["p50_ms"] = percentile(from_intake, 0.5);
  state.counters["p99_ms"] = percentile(from_intake, 0.99);
  state.counters["p50_from_capture_ms"] = percentile(from_capture, 0.5);
  state.counters["p99_from_capture_ms"] = percentile(from_capture, 0.99);
}
BENCHMARK(BM_MicToEncoderDelay)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
