// Custom emoji conversion: a 1,024 × 1,024 PNG photograph to its 64-pixel lossless WebP
// (goal under 100 ms), and a 300-frame 480 × 270 GIF to its looping 64-pixel GIF (goal under
// 2 s), with the process's peak resident memory after the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include "venlox/engine/emoji/emoji_image.hpp"
#include "venlox/engine/media/emoji_encoders.hpp"

namespace emoji_bench {

namespace {

using venlox::engine::media::RgbaImage;

RgbaImage gradient(std::uint32_t w, std::uint32_t h, std::uint32_t phase) {
  RgbaImage img{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 4), .has_alpha = false};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 4];
      p[0] = static_cast<std::uint8_t>((x + phase) * 255 / (w + phase));
      p[1] = static_cast<std::uint8_t>(y * 255 / h);
      p[2] = static_cast<std::uint8_t>(((x / 16 + y / 16 + phase) % 2) ? 200 : 40);
      p[3] = 255;
    }
  return img;
}

std::vector<std::uint8_t> png_bytes(const RgbaImage& img) {
  auto png = venlox::engine::media::encode_png_rgba(img);
  return png ? *png : std::vector<std::uint8_t>{};
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_emoji_png_to_webp(benchmark::State& state) {
  const auto png = png_bytes(gradient(1024, 1024, 0));
  for (auto _ : state) {
    auto converted = venlox::engine::emoji::process_emoji_image(png);
    if (!converted) state.SkipWithError("no emoji");
    benchmark::DoNotOptimize(converted);
  }
  state.counters["source_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(BM_emoji_png_to_webp)->Unit(benchmark::kMillisecond);

void BM_emoji_gif_300_frames(benchmark::State& state) {
  // Ten distinct pictures in turn: the source GIF still has 300 frames of its own, while the
  // fixture keeps the peak memory close to what the conversion itself needs.
  std::vector<RgbaImage> frames;
  for (std::uint32_t i = 0; i < 10; ++i) frames.push_back(gradient(480, 270, i * 7));
  std::vector<venlox::engine::media::GifFrame> sequence;
  for (std::uint32_t i = 0; i < 300; ++i) sequence.push_back({&frames[i % frames.size()], 40});
  auto gif = venlox::engine::media::encode_looping_gif(sequence);
  frames.clear();
  if (!gif) {
    state.SkipWithError("no source GIF");
    return;
  }
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    auto converted = venlox::engine::emoji::process_emoji_image(*gif);
    if (!converted) state.SkipWithError("no emoji");
    else out_bytes = converted->bytes.size();
    benchmark::DoNotOptimize(converted);
  }
  state.counters["source_bytes"] = static_cast<double>(gif->size());
  state.counters["emoji_bytes"] = static_cast<double>(out_bytes);
  state.counters["peak_rss_mib"] = peak_rss_mib();
}
BENCHMARK(BM_emoji_gif_300_frames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

}  // namespace emoji_bench
