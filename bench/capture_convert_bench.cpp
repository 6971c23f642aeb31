// The camera's conversions of one 1280 x 720 picture to I420 on one core: YUYV (goal under
// 1 ms) and Motion-JPEG, decoded to YCbCr and averaged (goal under 5 ms).
#include "convert.hpp"
#include "jpeg_fixture.hpp"
#include "venlox/capture/messages.hpp"

#include <benchmark/benchmark.h>

#include <jpeglib.h>

#include <cstdlib>
#include <vector>

namespace capture_convert_bench {

using namespace venlox::capture_helper;
constexpr std::uint32_t kW = 1280, kH = 720;

std::vector<std::uint8_t> camera_like_jpeg() {
  return venlox::capture_helper::testing::encode_jpeg(kW, kH, JCS_RGB, 80, [](std::uint32_t y, std::uint8_t* row) {
    for (std::uint32_t x = 0; x < kW; ++x) {
      row[3 * x] = static_cast<std::uint8_t>(x ^ y);
      row[3 * x + 1] = static_cast<std::uint8_t>(x / 5 + y / 3);
      row[3 * x + 2] = static_cast<std::uint8_t>(y);
    }
  });
}

void BM_CameraYuyvToI420(benchmark::State& state) {
  std::vector<std::uint8_t> yuyv(kW * kH * 2);
  for (std::size_t i = 0; i < yuyv.size(); ++i) yuyv[i] = static_cast<std::uint8_t>(i * 7);
  std::vector<std::uint8_t> i420(venlox::capture::i420_plane_bytes(kW, kH));
  for (auto _ : state) {
    yuyv_to_i420(yuyv, kW * 2, kW, kH, i420);
    benchmark::DoNotOptimize(i420.data());
  }
}
BENCHMARK(BM_CameraYuyvToI420)->Unit(benchmark::kMillisecond);

void BM_CameraMjpegToI420(benchmark::State& state) {
  const auto jpeg = camera_like_jpeg();
  std::vector<std::uint8_t> ycbcr(kW * kH * 3);
  std::vector<std::uint8_t> i420(venlox::capture::i420_plane_bytes(kW, kH));
  for (auto _ : state) {
    if (!decode_jpeg_ycbcr(jpeg, ycbcr)) {
      state.SkipWithError("the picture did not decode");
      break;
    }
    ycbcr444_to_i420(ycbcr, kW * 3, kW, kH, i420);
    benchmark::DoNotOptimize(i420.data());
  }
}
BENCHMARK(BM_CameraMjpegToI420)->Unit(benchmark::kMillisecond);

}  // namespace capture_convert_bench

namespace capture_convert_bench {

// The decoder's share of the Motion-JPEG figure above.
void BM_CameraMjpegDecodeOnly(benchmark::State& state) {
  const auto jpeg = camera_like_jpeg();
  std::vector<std::uint8_t> ycbcr(kW * kH * 3);
  for (auto _ : state) {
    if (!decode_jpeg_ycbcr(jpeg, ycbcr)) {
      state.SkipWithError("the picture did not decode");
      break;
    }
    benchmark::DoNotOptimize(ycbcr.data());
  }
}
BENCHMARK(BM_CameraMjpegDecodeOnly)->Unit(benchmark::kMillisecond);

}  // namespace capture_convert_bench
