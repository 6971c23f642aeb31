#include "venlox/engine/media/rgba_resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {

namespace {

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double kernel_support(ResampleFilter filter) { return filter == ResampleFilter::Lanczos3 ? 3.0 : 2.0; }

double kernel_at(ResampleFilter filter, double x) {
  const double t = std::abs(x);
  if (filter == ResampleFilter::Lanczos3) return t < 3.0 ? sinc(t) * sinc(t / 3.0) : 0.0;
  if (t < 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
  if (t < 2.0) return -0.5 * t * t * t + 2.5 * t * t - 4.0 * t + 2.0;
  return 0.0;
}

// For each destination index along one axis: the first source index and its weights.
struct ResampleTaps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<std::uint32_t> at;
  std::vector<float> weights;
};

ResampleTaps resample_taps(std::uint32_t source, std::uint32_t target, ResampleFilter filter) {
  ResampleTaps taps;
  const double scale = static_cast<double>(source) / target;
  const double stretch = std::max(scale, 1.0);
  const double support = kernel_support(filter) * stretch;
  for (std::uint32_t i = 0; i < target; ++i) {
    const double centre = (i + 0.5) * scale;
    const auto left = static_cast<std::int64_t>(std::clamp(std::floor(centre - support), 0.0, source - 1.0));
    const auto right = static_cast<std::int64_t>(
        std::clamp(std::ceil(centre + support), static_cast<double>(left + 1), static_cast<double>(source)));
    const auto start = static_cast<std::uint32_t>(taps.weights.size());
    double total = 0;
    for (std::int64_t j = left; j < right; ++j) {
      const double w = kernel_at(filter, (static_cast<double>(j) + 0.5 - centre) / stretch);
      taps.weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (total != 0)
      for (auto k = start; k < taps.weights.size(); ++k) taps.weights[k] = static_cast<float>(taps.weights[k] / total);
    taps.first.push_back(static_cast<std::uint32_t>(left));
    taps.count.push_back(static_cast<std::uint32_t>(right - left));
    taps.at.push_back(start);
  }
  return taps;
}

// One RGBA pixel as four floats: each lane is computed exactly as the per-channel scalar
// arithmetic would (a float multiply, then a float add, in tap order), four at a time.
using PixelF = float __attribute__((vector_size(16)));
using PixelU8 = std::uint8_t __attribute__((vector_size(4)));

PixelF load_pixel(const std::uint8_t* p) {
  PixelU8 bytes;
  std::memcpy(&bytes, p, sizeof bytes);
  return __builtin_convertvector(bytes, PixelF);
}

// Four consecutive pixels (16 bytes) as floats.
void load_four_pixels(const std::uint8_t* p, PixelF out[4]) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_unpacklo_epi8(bytes, zero), high = _mm_unpackhi_epi8(bytes, zero);
  out[0] = PixelF(_mm_cvtepi32_ps(_mm_unpacklo_epi16(low, zero)));
  out[1] = PixelF(_mm_cvtepi32_ps(_mm_unpackhi_epi16(low, zero)));
  out[2] = PixelF(_mm_cvtepi32_ps(_mm_unpacklo_epi16(high, zero)));
  out[3] = PixelF(_mm_cvtepi32_ps(_mm_unpackhi_epi16(high, zero)));
#else
  for (int i = 0; i < 4; ++i) out[i] = load_pixel(p + 4 * i);
#endif
}

// lround(v) held to 0 ... 255, without the library call: v + 0.5 is exact in double for any
// float in range, so its floor rounds half away from zero just as lround does.
std::uint8_t clamp_channel(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(static_cast<int>(static_cast<double>(v) + 0.5));
}

// The vertical pass's pixel as an 8-bit image would hold it, kept in floating point.
void store_clamped(PixelF sum, PixelF& into) {
  for (int c = 0; c < 4; ++c) into[c] = static_cast<float>(clamp_channel(sum[c]));
}

}  // namespace

RgbaImage resample_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  const std::uint32_t sw = image.width, sh = image.height;
  // Vertical: sw × height, rounded and clamped to 8 bits as an 8-bit image would be, then
  // kept in floating point for the second pass.
  const ResampleTaps rows = resample_taps(sh, height, filter);
  std::vector<PixelF> middle(std::size_t{sw} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    PixelF* out = &middle[std::size_t{y} * sw];
    const float* weights = &rows.weights[rows.at[y]];
    const std::uint8_t* first = &image.pixels[std::size_t{rows.first[y]} * sw * 4];
    const std::uint32_t taps = rows.count[y];
    const std::size_t stride = std::size_t{sw} * 4;
    // Four columns at a time, their sums held in registers over the taps.
    std::uint32_t x = 0;
    for (; x + 4 <= sw; x += 4) {
      PixelF a0 = {}, a1 = {}, a2 = {}, a3 = {};
      for (std::uint32_t k = 0; k < taps; ++k) {
        const float w = weights[k];
        PixelF p[4];
        load_four_pixels(first + k * stride + std::size_t{x} * 4, p);
        a0 += w * p[0];
        a1 += w * p[1];
        a2 += w * p[2];
        a3 += w * p[3];
      }
      store_clamped(a0, out[x]);
      store_clamped(a1, out[x + 1]);
      store_clamped(a2, out[x + 2]);
      store_clamped(a3, out[x + 3]);
    }
    for (; x < sw; ++x) {
      PixelF a = {};
      for (std::uint32_t k = 0; k < taps; ++k) a += weights[k] * load_pixel(first + k * stride + std::size_t{x} * 4);
      store_clamped(a, out[x]);
    }
  }
  const ResampleTaps cols = resample_taps(sw, width, filter);
  RgbaImage out{.width = width, .height = height, .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                .has_alpha = image.has_alpha};
  for (std::uint32_t y = 0; y < height; ++y) {
    const PixelF* in = &middle[std::size_t{y} * sw];
    std::uint8_t* row = &out.pixels[std::size_t{y} * width * 4];
    for (std::uint32_t x = 0; x < width; ++x) {
      PixelF acc = {};
      for (std::uint32_t k = 0; k < cols.count[x]; ++k) acc += cols.weights[cols.at[x] + k] * in[cols.first[x] + k];
      for (int c = 0; c < 4; ++c) row[std::size_t{x} * 4 + static_cast<std::size_t>(c)] = clamp_channel(acc[c]);
    }
  }
  return out;
}

RgbaImage fit_rgba_within(const RgbaImage& image, std::uint32_t edge) {
  if (image.width <= edge && image.height <= edge) return image;
  const auto [w, h] = fit_within(image.width, image.height, edge, edge);
  return resample_rgba(image, w, h, ResampleFilter::Lanczos3);
}

}  // namespace venlox::engine::media
