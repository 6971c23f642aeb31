// The camera's conversions of one 1280 x 720 picture to I420 on one core: YUYV (goal under
// 1 ms) and Motion-JPEG, decoded straight from its own Y, Cb and Cr samples (goal under 5 ms).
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

// Sampled as the library does by default (4:2:0), or 4:2:2 as most USB cameras send.
std::vector<std::uint8_t> camera_like_jpeg(int luma_v_sampling) {
  venlox::capture_helper::testing::JpegLayout layout;
  layout.sampling[0][1] = luma_v_sampling;
  return venlox::capture_helper::testing::encode_jpeg(
      kW, kH, JCS_RGB, 80,
      [](std::uint32_t y, std::uint8_t* row) {
        for (std::uint32_t x = 0; x < kW; ++x) {
          row[3 * x] = static_cast<std::uint8_t>(x ^ y);
          row[3 * x + 1] = static_cast<std::uint8_t>(x / 5 + y / 3);
          row[3 * x + 2] = static_cast<std::uint8_t>(y);
        }
      },
      layout);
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

// Argument: the luma's vertical sampling, 2 for 4:2:0 and 1 for 4:2:2.
void BM_CameraMjpegToI420(benchmark::State& state) {
  const auto jpeg = camera_like_jpeg(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> scratch;
  std::vector<std::uint8_t> i420(venlox::capture::i420_plane_bytes(kW, kH));
  for (auto _ : state) {
    if (!decode_jpeg_i420(jpeg, kW, kH, i420, scratch)) {
      state.SkipWithError("the picture did not decode");
      break;
    }
    benchmark::DoNotOptimize(i420.data());
  }
}
BENCHMARK(BM_CameraMjpegToI420)->Arg(2)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace capture_convert_bench
