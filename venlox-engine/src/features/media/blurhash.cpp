/*
 * Computes a BlurHash, a short base-83 text that describes an image by a few cosine components of
 * its colours in linear light. image_blurhash shrinks the picture to fit 64 × 64 and asks
 * encode_blurhash for 4 × 3 components. The text holds one digit for the component counts, one for
 * the scale, four for the average colour and two for each further component, so 4 × 3 gives 1 + 1
 * + 4 + 22 = 28 characters.
 */
#include "venlox/engine/media/blurhash.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "venlox/engine/media/image_resize.hpp"

namespace venlox::engine::media {

namespace {

constexpr std::string_view kDigits =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz#$%*+,-.:;=?@[]^_{|}~";

// Writes exactly length digits, the most significant first: 100 in two digits is 1 and 17, written
// "1H". Higher digits that do not fit would be lost, so callers must keep the value below 83 to
// the power of length.
void append_base83(std::string& out, int value, int length) {
  for (int i = 1; i <= length; ++i) {
    int divisor = 1;
    for (int k = 0; k < length - i; ++k) divisor *= 83;
    out.push_back(kDigits[static_cast<std::size_t>((value / divisor) % 83)]);
  }
}

double srgb_to_linear(std::uint8_t value) {
  const double v = value / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// Adding 0.5 before the cut to int rounds to the nearest step, and the clamp keeps the result
// within 0 to 255.
int linear_to_srgb(double value) {
  const double v = std::clamp(value, 0.0, 1.0);
  if (v <= 0.0031308) return static_cast<int>(v * 12.92 * 255 + 0.5);
  return static_cast<int>((1.055 * std::pow(v, 1 / 2.4) - 0.055) * 255 + 0.5);
}

// The power is taken of the absolute value and the sign put back, since a negative base with a
// fractional exponent gives NaN.
double sign_pow(double value, double exponent) { return std::copysign(std::pow(std::abs(value), exponent), value); }

// Maps -maximum to 0, zero to 9 and +maximum to 18. The clamp catches values slightly beyond the
// maximum, which was itself rounded.
int quantise_ac(double value, double maximum) {
  return static_cast<int>(std::clamp(std::floor(sign_pow(value / maximum, 0.5) * 9 + 9.5), 0.0, 18.0));
}

}  // namespace

std::expected<std::string, std::string> encode_blurhash(const RgbImage& image, int components_x, int components_y) {
  // With at most 9 by 9 components the size digit reaches 8 + 8 * 9 = 80, which still fits in one
  // base-83 digit.
  if (components_x < 1 || components_x > 9 || components_y < 1 || components_y > 9)
    return std::unexpected(std::string("blurhash needs 1 to 9 components"));
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 3)
    return std::unexpected(std::string("blurhash of an empty image"));
  // A table of all 256 channel values saves a pow call per channel in the pixel loops.
  std::array<double, 256> linear{};
  for (int v = 0; v < 256; ++v) linear[static_cast<std::size_t>(v)] = srgb_to_linear(static_cast<std::uint8_t>(v));

  const std::uint32_t w = image.width, h = image.height;
  // cos(pi * i * x / w) for every component and column; the same for rows.
  std::vector<double> across(std::size_t(components_x) * w), down(std::size_t(components_y) * h);
  for (int i = 0; i < components_x; ++i)
    for (std::uint32_t x = 0; x < w; ++x) across[i * w + x] = std::cos(std::numbers::pi * i * x / w);
  for (int j = 0; j < components_y; ++j)
    for (std::uint32_t y = 0; y < h; ++y) down[j * h + y] = std::cos(std::numbers::pi * j * y / h);

  std::vector<std::array<double, 3>> factors(std::size_t(components_x) * components_y);
  for (int j = 0; j < components_y; ++j) {
    for (int i = 0; i < components_x; ++i) {
      std::array<double, 3> sum{};
      for (std::uint32_t y = 0; y < h; ++y) {
        const double wy = down[j * h + y];
        const std::uint8_t* p = image.pixels.data() + std::size_t{y} * w * 3;
        for (std::uint32_t x = 0; x < w; ++x, p += 3) {
          const double basis = wy * across[i * w + x];
          sum[0] += basis * linear[p[0]];
          sum[1] += basis * linear[p[1]];
          sum[2] += basis * linear[p[2]];
        }
      }
      // The first component's basis is 1 everywhere, so its scale makes it the plain average
      // colour; the others count double.
      const double scale = (i == 0 && j == 0 ? 1.0 : 2.0) / (double(w) * h);
      factors[std::size_t(j) * components_x + i] = {sum[0] * scale, sum[1] * scale, sum[2] * scale};
    }
  }

  std::string out;
  append_base83(out, (components_x - 1) + (components_y - 1) * 9, 1);
  double maximum = 1;
  if (factors.size() > 1) {
    double largest = 0;
    for (std::size_t k = 1; k < factors.size(); ++k)
      for (double v : factors[k]) largest = std::max(largest, std::abs(v));
    // A largest value of 0.25 gives the digit 41 and a maximum of 42 / 166. The components are
    // divided by this rounded maximum, the one the digit stands for, and it is at least 1 / 166,
    // so never zero.
    const int quantised = static_cast<int>(std::clamp(std::floor(largest * 166 - 0.5), 0.0, 82.0));
    maximum = (quantised + 1) / 166.0;
    append_base83(out, quantised, 1);
  } else {
    append_base83(out, 0, 1);
  }
  const auto& dc = factors[0];
  // The three channels pack into 24 bits, at most 16,777,215, which is below 83 to the fourth
  // power.
  append_base83(out, (linear_to_srgb(dc[0]) << 16) + (linear_to_srgb(dc[1]) << 8) + linear_to_srgb(dc[2]), 4);
  for (std::size_t k = 1; k < factors.size(); ++k) {
    const auto& f = factors[k];
    // Three steps of 0 to 18 form one base-19 number of at most 6858, just under the 6889 values
    // two digits can hold. A component with no contrast is 9, 9, 9, or 3429.
    append_base83(out, quantise_ac(f[0], maximum) * 19 * 19 + quantise_ac(f[1], maximum) * 19 + quantise_ac(f[2], maximum),
                  2);
  }
  return out;
}

std::expected<std::string, std::string> image_blurhash(const RgbImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("blurhash of an empty image"));
  const auto [w, h] = fit_within(image.width, image.height, 64, 64);
  // A picture that already fits is encoded as it is, without a resize.
  if (w == image.width && h == image.height) return encode_blurhash(image, 4, 3);
  return encode_blurhash(resize_image(image, w, h), 4, 3);
}

}  // namespace venlox::engine::media
