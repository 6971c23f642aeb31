#include "venlox/engine/media/rgba_resample.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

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

std::uint8_t clamp_channel(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbaImage resample_rgba(const RgbaImage& image, std::uint32_t width, std::uint32_t height, ResampleFilter filter) {
  const std::uint32_t sw = image.width, sh = image.height;
  // Vertical: sw × height, kept in floating point for the second pass.
  const ResampleTaps rows = resample_taps(sh, height, filter);
  std::vector<float> middle(std::size_t{sw} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    float* out = &middle[std::size_t{y} * sw * 4];
    for (std::uint32_t k = 0; k < rows.count[y]; ++k) {
      const float w = rows.weights[rows.at[y] + k];
      const std::uint8_t* in = &image.pixels[std::size_t{rows.first[y] + k} * sw * 4];
      for (std::size_t c = 0; c < std::size_t{sw} * 4; ++c) out[c] += w * in[c];
    }
  }
  // The vertical results are clamped before the horizontal pass, as an 8-bit image would be.
  for (float& v : middle) v = static_cast<float>(clamp_channel(v));
  const ResampleTaps cols = resample_taps(sw, width, filter);
  RgbaImage out{.width = width, .height = height, .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 4),
                .has_alpha = image.has_alpha};
  for (std::uint32_t y = 0; y < height; ++y) {
    const float* in = &middle[std::size_t{y} * sw * 4];
    std::uint8_t* row = &out.pixels[std::size_t{y} * width * 4];
    for (std::uint32_t x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (std::uint32_t k = 0; k < cols.count[x]; ++k) {
        const float w = cols.weights[cols.at[x] + k];
        const float* p = &in[std::size_t{cols.first[x] + k} * 4];
        for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
      }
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
