// Link-preview thumbnails of camera-sized JPEGs (2000 × 1500 and 4000 × 3000): decode, the
// area-averaging shrink to 600 × 450, the blurhash of its 64 × 48 copy and the JPEG encode,
// each step measured on its own as well so a slow one shows.
#include <benchmark/benchmark.h>

#include <random>

#include "venlox/engine/media/blurhash.hpp"
#include "venlox/engine/media/image_codec.hpp"
#include "venlox/engine/media/image_resize.hpp"
#include "venlox/engine/media/preview_thumbnail.hpp"

// Each benchmark source keeps its names in a namespace of its own: the sources are
// compiled together in units.
namespace preview_thumbnail_bench {

namespace {

using venlox::engine::media::RgbImage;

// A photograph-like picture: broad gradients, a few hard edges and some sensor noise.
RgbImage photo(std::uint32_t w, std::uint32_t h) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> grain(-6, 6);
  RgbImage img{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      const bool band = (x / (w / 8)) % 2 == 0;
      const int base[3] = {static_cast<int>(x * 200 / w) + 30, static_cast<int>(y * 180 / h) + 40,
                           band ? 170 : 60};
      for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(std::clamp(base[c] + grain(rng), 0, 255));
    }
  return img;
}

std::vector<std::uint8_t> photo_jpeg(std::uint32_t w, std::uint32_t h) {
  auto jpeg = venlox::engine::media::encode_jpeg(photo(w, h), 90);
  return jpeg ? *jpeg : std::vector<std::uint8_t>{};
}

void BM_make_preview_thumbnail(benchmark::State& state) {
  const auto w = static_cast<std::uint32_t>(state.range(0)), h = static_cast<std::uint32_t>(state.range(1));
  const auto jpeg = photo_jpeg(w, h);
  for (auto _ : state) {
    auto thumbnail = venlox::engine::media::make_preview_thumbnail(jpeg);
    if (!thumbnail) state.SkipWithError("no thumbnail");
    benchmark::DoNotOptimize(thumbnail);
  }
  state.counters["source_bytes"] = static_cast<double>(jpeg.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(jpeg.size()));
}
BENCHMARK(BM_make_preview_thumbnail)->Args({2000, 1500})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void BM_decode_jpeg(benchmark::State& state) {
  const auto jpeg = photo_jpeg(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::media::decode_image(jpeg));
}
BENCHMARK(BM_decode_jpeg)->Args({2000, 1500})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void BM_shrink_to_box(benchmark::State& state) {
  const RgbImage img = photo(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::media::resize_image(img, 600, 450));
}
BENCHMARK(BM_shrink_to_box)->Args({2000, 1500})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void BM_thumbnail_blurhash(benchmark::State& state) {
  const RgbImage img = photo(600, 450);
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::media::image_blurhash(img));
}
BENCHMARK(BM_thumbnail_blurhash)->Unit(benchmark::kMillisecond);

void BM_encode_thumbnail_jpeg(benchmark::State& state) {
  const RgbImage img = photo(600, 450);
  for (auto _ : state) benchmark::DoNotOptimize(venlox::engine::media::encode_jpeg(img, 82));
}
BENCHMARK(BM_encode_thumbnail_jpeg)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace preview_thumbnail_bench
