/*
 * Resizes packed 8-bit RGB pictures by area averaging and works out target sides for a bounding
 * box. resize_image gets one weight table per axis from axis_weights, then filters across and down
 * while it walks the destination rows, summing in float and rounding once per channel at the end.
 * fit_within and scale_into touch no pixels; their result is meant to be passed on as the target
 * size.
 */
#include "venlox/engine/media/image_resize.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <vector>

namespace venlox::engine::media {

namespace {

// Which source pixels one destination pixel covers along one axis, and how much of each.
struct Span {
  std::uint32_t first = 0;
  // Index of this span's first weight in AxisWeights::weights, which all spans of the axis share.
  std::uint32_t weights_at = 0;
  std::uint32_t count = 0;
};

struct AxisWeights {
  std::vector<Span> spans;
  std::vector<float> weights;
};

AxisWeights axis_weights(std::uint32_t source, std::uint32_t target) {
  AxisWeights out;
  out.spans.reserve(target);
  const double scale = static_cast<double>(source) / target;
  for (std::uint32_t i = 0; i < target; ++i) {
    // The destination pixel's edges in source coordinates. For 5 source and 2 target pixels the
    // scale is 2.5: pixel 0 covers 0 to 2.5 and gets weights 0.4, 0.4, 0.2, and pixel 1 covers 2.5
    // to 5 and gets 0.2, 0.4, 0.4 from source pixel 2 on.
    const double from = i * scale;
    const double to = std::min<double>((i + 1) * scale, source);
    auto first = static_cast<std::uint32_t>(std::floor(from));
    auto last = static_cast<std::uint32_t>(std::ceil(to));  // one past
    // Rounding in the products must not push a span past the source or leave it empty. This needs
    // source to be at least 1, which resize_image asserts.
    first = std::min(first, source - 1);
    last = std::clamp(last, first + 1, source);
    Span span{first, static_cast<std::uint32_t>(out.weights.size()), last - first};
    double total = 0;
    for (std::uint32_t s = first; s < last; ++s) {
      const double covered = std::min<double>(s + 1, to) - std::max<double>(s, from);
      out.weights.push_back(static_cast<float>(std::max(covered, 0.0)));
      total += std::max(covered, 0.0);
    }
    // With no measurable overlap the first pixel takes the full weight, which also avoids dividing
    // by zero below.
    if (total <= 0) {
      out.weights[span.weights_at] = 1.0f;
      total = 1.0;
    }
    for (std::uint32_t k = 0; k < span.count; ++k) out.weights[span.weights_at + k] /= static_cast<float>(total);
    out.spans.push_back(span);
  }
  return out;
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                   std::uint32_t box_h) {
  // A picture that already fits keeps its size; this function never enlarges.
  if (width <= box_w && height <= box_h) return {width, height};
  const double factor = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  auto side = [factor](std::uint32_t v) {
    // A very thin side would round to 0: 10000 x 10 in a box of 100 gives 100 x 0.1, so the short
    // side is held at 1.
    return static_cast<std::uint32_t>(std::max<long long>(1, std::llround(v * factor)));
  };
  return {side(width), side(height)};
}

// Unlike fit_within this also enlarges: 100 x 50 into 320 x 320 has r = 3.2 and gives 320 x 160.
// The upper bound keeps the cast within 32 bits.
std::pair<std::uint32_t, std::uint32_t> scale_into(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                   std::uint32_t box_h) {
  const double r = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  auto side = [r](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::min(std::round(v * r), 4294967295.0)));
  };
  return {side(width), side(height)};
}

RgbImage resize_image(const RgbImage& image, std::uint32_t width, std::uint32_t height) {
  assert(width > 0 && height > 0 && image.width > 0 && image.height > 0);
  if (width == image.width && height == image.height) return image;
  const AxisWeights across = axis_weights(image.width, width);
  const AxisWeights down = axis_weights(image.height, height);
  RgbImage out{.width = width, .height = height, .pixels = std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
  std::vector<float> sum(std::size_t{width} * 3);
  const std::size_t source_stride = std::size_t{image.width} * 3;
  for (std::uint32_t y = 0; y < height; ++y) {
    // The row buffer is reused, so the previous row's sums must go first.
    std::fill(sum.begin(), sum.end(), 0.0f);
    const Span& vertical = down.spans[y];
    for (std::uint32_t k = 0; k < vertical.count; ++k) {
      const float wy = down.weights[vertical.weights_at + k];
      const std::uint8_t* src = image.pixels.data() + (vertical.first + k) * source_stride;
      for (std::uint32_t x = 0; x < width; ++x) {
        const Span& horizontal = across.spans[x];
        float r = 0, g = 0, b = 0;
        const std::uint8_t* p = src + std::size_t{horizontal.first} * 3;
        const float* w = across.weights.data() + horizontal.weights_at;
        for (std::uint32_t j = 0; j < horizontal.count; ++j, p += 3) {
          r += w[j] * p[0];
          g += w[j] * p[1];
          b += w[j] * p[2];
        }
        sum[x * 3] += wy * r;
        sum[x * 3 + 1] += wy * g;
        sum[x * 3 + 2] += wy * b;
      }
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{y} * width * 3;
    for (std::size_t i = 0; i < sum.size(); ++i)
      dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(sum[i]), 0L, 255L));
  }
  return out;
}

}  // namespace venlox::engine::media
