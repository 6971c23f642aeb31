#pragma once
// Pictures for the image tests, written with the codec library's own encoder (lossless, so
// pixels compare exactly).
#include <cstdint>
#include <vector>

#include <png.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "venlox/engine/media/image_codec.hpp"

namespace venlox::engine::testing {

// Smooth colour ramps with a little texture, so a misplaced row or channel shows.
inline media::RgbImage pattern(std::uint32_t w, std::uint32_t h) {
  media::RgbImage img{.width = w, .height = h, .pixels = std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &img.pixels[(std::size_t{y} * w + x) * 3];
      p[0] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
      p[1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
      p[2] = static_cast<std::uint8_t>((x / 4 + y / 4) % 2 ? 200 : 40);
    }
  return img;
}

// Rows of `format` pixels (PNG_FORMAT_RGB, PNG_FORMAT_RGBA, ...) as a PNG file.
inline std::vector<std::uint8_t> png_of_pixels(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                                               const std::vector<std::uint8_t>& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = format;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr));
  out.resize(size);
  return out;
}

inline std::vector<std::uint8_t> png_of(const media::RgbImage& img) {
  return png_of_pixels(img.width, img.height, PNG_FORMAT_RGB, img.pixels);
}

// A small PNG whose header claims width × height pixels (its checksum made right again), so
// only a decoder that trusts the header before allocating is in trouble.
inline std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height) {
  auto png = png_of(pattern(2, 2));
  for (int b = 0; b < 4; ++b) {
    png[16 + b] = static_cast<std::uint8_t>(width >> (8 * (3 - b)));
    png[20 + b] = static_cast<std::uint8_t>(height >> (8 * (3 - b)));
  }
  const auto crc = static_cast<std::uint32_t>(::crc32(0, png.data() + 12, 17));  // "IHDR" and its 13 bytes
  for (int b = 0; b < 4; ++b) png[29 + b] = static_cast<std::uint8_t>(crc >> (8 * (3 - b)));
  return png;
}

}  // namespace venlox::engine::testing
