// share_audio: one 10 ms block of the helper's sound (44.1 kHz stereo, 441 pairs) through the
// share's down-mix, the interpolation to 48 kHz, the cutting into frames and the echo
// canceller (told the same far end by the mixer's render call beforehand), as the share's
// task runs it. Reported: the CPU time per block on this thread, p50 / p99 / max.
//   share_audio [blocks]
#include "percentile.hpp"
#include "thread_cpu.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "venlox/core/diag.hpp"
#include "venlox/engine/screenshare/shared_audio.hpp"

namespace share = venlox::engine::screenshare;
namespace voice = venlox::engine::voice;

int main(int argc, char** argv) {
  const int blocks = argc > 1 ? std::atoi(argv[1]) : 3000;
  auto built = voice::build_voice_apm(share::shared_audio_apm_config());
  if (!built) {
    std::fprintf(stderr, "no echo canceller: %s\n", built.error().c_str());
    return 1;
  }
  share::SharedAudio audio;
  audio.published = true;
  audio.resampler = share::SharedAudioResampler{.rate = 44100};
  audio.echo_canceller = built->processor;
  std::mt19937 noise(3);
  std::normal_distribution<float> sample(0.0f, 0.2f);
  std::vector<double> cpu;
  cpu.reserve(blocks);
  std::size_t sent = 0;
  std::vector<float> far(480);
  for (int b = 0; b < blocks; ++b) {
    venlox::capture::AudioFrame frame{.sample_rate = 44100, .channels = 2, .pcm = std::vector<std::int16_t>(882)};
    for (auto& s : frame.pcm) s = static_cast<std::int16_t>(std::clamp(sample(noise), -1.0f, 1.0f) * 32767.0f);
    for (std::size_t i = 0; i < far.size(); ++i) far[i] = frame.pcm[std::min<std::size_t>(2 * i, 881)] / 32768.0f;
    (void)voice::apm_analyze_render(*built->processor, far);
    const double begin = thread_cpu_ms();
    sent += share::shared_audio_frame(audio, frame, [](std::span<const std::int16_t>) { return true; });
    cpu.push_back(thread_cpu_ms() - begin);
  }
  std::printf("blocks: %d of 441 stereo pairs at 44.1 kHz, frames sent: %zu\n", blocks, sent);
  std::printf("CPU per block (down-mix, resampling, echo canceller): p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
              percentile(cpu, 0.5), percentile(cpu, 0.99), percentile(cpu, 1.0));
  return 0;
}
